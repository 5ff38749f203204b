#include "platform/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Ids are drawn from a block of random bytes held in the process; a forked child must draw its
// own instead of handing out the ones its parent goes on to hand out.
TEST(UuidV4, ForkedChildDoesNotRepeatTheParentsIds) {
    platform::uuid_v4();  // the parent now holds a block with ids left in it
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = platform::uuid_v4();
        const bool written = write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::string child_id(36, '\0');
    std::size_t got = 0;
    while (got < child_id.size()) {
        const ssize_t n = read(pipe_ends[0], child_id.data() + got, child_id.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, child_id.size());
    EXPECT_NE(child_id, platform::uuid_v4());
}

}  // namespace
