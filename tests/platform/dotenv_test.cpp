/*
 * Checks how the text of an environment file becomes a list of name and value pairs in file order.
 */
#include "platform/dotenv.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DotEnv, ParsesTheCommonForms) {
    const auto entries = platform::parse_dotenv(
        "# comment\n"
        "PLAIN=value\n"
        "export EXPORTED=yes\n"
        "SPACED = padded value  \n"
        "EMPTY=\n"
        "SINGLE='lit $x \\n'\n"
        "DOUBLE=\"a\\nb \\\"q\\\"\"\n"
        "COMMENTED=v # trailing\n"
        "not a line\n"
        "1BAD=x\n"
        "URL=amqp://u:p@h:5672/%2f?x=1\n");
    // The comment, the line without "=" and the name starting with a digit leave no entry and
    // don't stop the parsing. Single quotes keep a backslash and n as two characters, while double
    // quotes turn them into a line break.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PLAIN", "value"},         {"EXPORTED", "yes"},          {"SPACED", "padded value"},
        {"EMPTY", ""},              {"SINGLE", "lit $x \\n"},     {"DOUBLE", "a\nb \"q\""},
        {"COMMENTED", "v"},         {"URL", "amqp://u:p@h:5672/%2f?x=1"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(DotEnv, DoubleQuotedValueMaySpanLines) {
    const auto entries = platform::parse_dotenv("A=\"line1\nline2\"\nB=after\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "line1\nline2");
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"B", "after"}));
}

TEST(DotEnv, UnterminatedQuoteStopsParsingWithoutCrash) {
    // The open quote takes in the rest of the text, so C is lost along with B; entries before it
    // are kept.
    const auto entries = platform::parse_dotenv("A=1\nB=\"open\nC=3\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "A");
}

}  // namespace
