/*
 * Decodes JSON fields whose values travel as strings, writes them back, and builds form-encoded
 * queries from the same helpers. One template runs a single field encoder over a whole body and
 * insists that nothing follows it; the tests wrap it in small lambdas for amounts, addresses,
 * optionals and base64 bytes. Failures come back as values in a Result, so the tables compare how
 * the message begins and leave the text after it open.
 */
#include "common/helpers/serde_helpers.hpp"

#include <gtest/gtest.h>

#include "platform/codec.hpp"
#include "zorvex_swap_api_client/serde_helpers.hpp"

namespace {

namespace json = platform::json;
namespace sh = common::helpers::serde_helpers;
namespace zsh = zorvex_swap_api_client::serde_helpers;

constexpr std::string_view kUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// Reads `body` with a field encoder, as a record reader would.
template <class T, class Read>
platform::Result<T> read_with(std::string_view body, Read read) {
    const auto document = json::Document::parse(body);
    json::Reader reader(document);
    T out{};
    // Both steps return early with their own error, so `out` reaches the caller only after the
    // value was read and the end of the input was confirmed.
    if (auto r = read(reader, out); !r) return std::unexpected(r.error());
    if (auto r = reader.expect_end(); !r) return std::unexpected(r.error());
    return out;
}

// The lambda is needed because `read` takes several target types, so its bare name could not be
// deduced as the `Read` argument.
platform::Result<std::uint64_t> read_amount(std::string_view body) {
    return read_with<std::uint64_t>(body, [](json::Reader& r, std::uint64_t& v) { return sh::field_as_string::read(r, v); });
}

TEST(FieldAsString, AmountTexts) {
    // An empty `value` means the read must fail, and only then is `error_prefix` compared.
    struct Case {
        std::string body;
        std::optional<std::uint64_t> value;
        std::string error_prefix;
    };
    // 18446744073709551615 is 2^64-1 and still fits; one more overflows. A plus sign and leading
    // zeros are accepted, but a lone sign counts as a bad digit, not as empty text. An unquoted 5
    // fails on its JSON type, before any number parsing, so its message lacks the `Parse error: `
    // start.
    const std::vector<Case> cases = {
        {R"("0")", 0, ""},
        {R"("18446744073709551615")", UINT64_MAX, ""},
        {R"("+5")", 5, ""},
        {R"("007")", 7, ""},
        {R"("18446744073709551616")", {}, "Parse error: number too large"},
        {R"("")", {}, "Parse error: cannot parse integer from empty string"},
        {R"("-5")", {}, "Parse error: invalid digit"},
        {R"("+")", {}, "Parse error: invalid digit"},
        {R"("-")", {}, "Parse error: invalid digit"},
        {R"("5.0")", {}, "Parse error: invalid digit"},
        {R"("1e3")", {}, "Parse error: invalid digit"},
        {R"(" 5")", {}, "Parse error: invalid digit"},
        {R"("5 ")", {}, "Parse error: invalid digit"},
        {"5", {}, "invalid type: integer `5`, expected a string"},
        {"null", {}, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read_amount(c.body);
        if (c.value) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().message;
            EXPECT_EQ(*r, *c.value) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.body << ": " << r.error().message;
        }
    }
    EXPECT_EQ(json::dump(sh::field_as_string::to_json(std::uint64_t{0})), R"("0")");
    EXPECT_EQ(json::dump(sh::field_as_string::to_json(UINT64_MAX)), R"("18446744073709551615")");
}

TEST(FieldAsString, AddressTexts) {
    auto read_address = [](std::string_view body) {
        return read_with<solana::Pubkey>(body, [](json::Reader& r, solana::Pubkey& v) { return sh::field_as_string::read(r, v); });
    };
    auto usdc = read_address("\"" + std::string(kUsdc) + "\"");
    ASSERT_TRUE(usdc);
    EXPECT_EQ(json::dump(sh::field_as_string::to_json(*usdc)), "\"" + std::string(kUsdc) + "\"");

    const auto quoted = [](const platform::Bytes& bytes) { return "\"" + platform::base58_encode(bytes) + "\""; };
    struct Case {
        std::string body;
        std::string error_prefix;
    };
    // The text length is judged before decoding: 32 bytes need at most 44 base58 characters, so 45
    // characters fail on size whatever they spell. 33 zero bytes encode to 33 `1` characters,
    // which pass that limit and fail later with the other message. `0OIl` holds the four
    // characters the base58 alphabet leaves out.
    const std::vector<Case> cases = {
        {quoted(platform::Bytes(31, 7)), "Parse error: address text is the wrong size"},
        {quoted(platform::Bytes(33, 0)), "Parse error: invalid base58 address text"},
        {quoted(platform::Bytes(33, 7)), "Parse error: address text is the wrong size"},  // 45 characters
        {"\"" + std::string(45, '1') + "\"", "Parse error: address text is the wrong size"},
        {R"("0OIl")", "Parse error: invalid base58 address text"},
        {R"("")", "Parse error: address text is the wrong size"},
    };
    for (const auto& c : cases) {
        auto r = read_address(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.body << ": " << r.error().message;
    }
}

TEST(OptionalFieldAsString, NullIsNoneAndEmptyTextFails) {
    auto read_optional = [](std::string_view body) {
        return read_with<std::optional<std::uint64_t>>(
            body, [](json::Reader& r, std::optional<std::uint64_t>& v) { return sh::optional_field_as_string::read(r, v); });
    };
    // Whitespace before `null` is skipped, and null gives an empty optional. Empty text is still
    // parsed as a number and fails.
    EXPECT_EQ(*read_optional(" null"), std::nullopt);
    EXPECT_EQ(*read_optional(R"("12")"), 12u);
    EXPECT_TRUE(read_optional(R"("")").error().message.starts_with("Parse error: "));
    EXPECT_FALSE(read_optional("nul"));
    EXPECT_FALSE(read_optional("nulll"));
    EXPECT_EQ(json::dump(zsh::option_field_as_string::to_json(std::optional<solana::Pubkey>{})), "null");
}

TEST(Base64SerializeDeserialize, StrictStandardBase64) {
    auto read_bytes = [](std::string_view body) {
        return read_with<platform::Bytes>(body, [](json::Reader& r, platform::Bytes& v) {
            return sh::base64_serialize_deserialize::read(r, v);
        });
    };
    EXPECT_EQ(*read_bytes(R"("")"), platform::Bytes{});
    EXPECT_EQ(*read_bytes(R"("AQID")"), (platform::Bytes{1, 2, 3}));
    // `+`, `/` and `8` stand for 62, 63 and 60, so the bits 111110 111111 111100 give 0xfb, 0xff
    // and two zero bits left over.
    EXPECT_EQ(*read_bytes(R"("+/8=")"), (platform::Bytes{0xfb, 0xff}));
    // In turn: no padding, too little padding, a newline after the padding (the JSON escape is
    // decoded first), the URL-safe alphabet, leftover bits that are not zero (`R` is 010001), a
    // single symbol carrying only 6 bits, and padding in the middle.
    for (std::string bad : {R"("AQ")", R"("AQ=")", R"("AQ==\n")", R"("-_8=")", R"("AR==")", R"("A===")", R"("AQ=A")"}) {
        auto r = read_bytes(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("base64 decoding error: ")) << bad << ": " << r.error().message;
    }
    EXPECT_TRUE(read_bytes("[1]").error().message.starts_with("invalid type: sequence, expected a string"));
}

TEST(FormQuery, PairsAreFormEncoded) {
    sh::FormQuery query;
    sh::field_as_string::append_query(query, "amount", std::uint64_t{42});
    sh::field_as_string::append_query(query, "inputMint", std::string_view("a b&c=d~*-._/"));
    // The list is joined before encoding, so its comma comes out as `%2C`. An empty list still
    // writes its key, as `empty=`.
    sh::vec_as_comma_string::append_query(query, "excludeDexes", {"a", "b"});
    sh::vec_as_comma_string::append_query(query, "empty", {});
    sh::vec_as_comma_string::append_query(query, "one", {"Only One"});
    EXPECT_EQ(query.str(), "amount=42&inputMint=a+b%26c%3Dd%7E*-._%2F&excludeDexes=a%2Cb&empty=&one=Only+One");
}

}  // namespace
