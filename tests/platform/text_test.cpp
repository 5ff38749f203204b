#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::text::decode_utf8_lossy;
using platform::text::is_valid_utf8;
using platform::text::trim;
using platform::text::utf8_sequence_length;

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        std::string bytes;
        std::size_t first_length;  // 0: malformed at byte 0
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::vector<Case> cases = {
        {"a", 1, "a"},
        {"\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
        {"\xC0\x80", 0, r + r},                   // overlong NUL
        {"\xE0\x80\x80", 0, r + r + r},           // overlong
        {"\xED\xA0\x80", 0, r + r + r},           // surrogate
        {"\xF4\x90\x80\x80", 0, r + r + r + r},   // above U+10FFFF
        {"\xF5\x80", 0, r + r},                   // no such lead byte
        {"\xF0\x9F\x98", 0, r},                   // cut off: one maximal subpart
        {"\xE2\x28\xA1", 0, r + "(" + r},         // broken by a valid byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.first_length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.first_length == c.bytes.size()) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_FALSE(is_valid_utf8("ok\xFF"));
}

TEST(Trim, RemovesOnlyTheGivenCharactersAtTheEnds) {
    EXPECT_EQ(trim(" \tvalue x\t "), "value x");
    EXPECT_EQ(trim("value\r\n"), "value\r\n");
    EXPECT_EQ(trim(" value\r\n", " \t\r\n"), "value");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
}

}  // namespace
