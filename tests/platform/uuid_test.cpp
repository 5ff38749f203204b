#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(UuidV4, LowerCaseVersionFourWithRandomBits) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::vector<std::set<char>> digits(36);
    for (int i = 0; i < 1000; ++i) {
        const std::string id = platform::uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
        for (std::size_t p = 0; p < id.size(); ++p) digits[p].insert(id[p]);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // Every position outside the hyphens, the version digit and the variant digit varies.
    for (std::size_t p = 0; p < digits.size(); ++p) {
        if (p == 8 || p == 13 || p == 18 || p == 23 || p == 14) continue;
        const std::size_t expected = p == 19 ? 4 : 16;
        EXPECT_EQ(digits[p].size(), expected) << "position " << p;
    }
}

}  // namespace
