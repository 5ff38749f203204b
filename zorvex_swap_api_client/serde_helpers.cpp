/*
 * Carries 64-bit numbers and addresses through JSON as strings. Reading takes the string from the
 * reader, parses it and stores the value only if both steps succeed; writing makes the text and
 * wraps it. The optional forms add null for an absent value and leave the rest to the plain forms.
 */
#include "zorvex_swap_api_client/serde_helpers.hpp"

#include <limits>

#include "platform/codec.hpp"

namespace zorvex_swap_api_client::serde_helpers {

namespace json = platform::json;

// Accepts decimal digits with one optional leading plus; leading zeros are allowed and a minus is
// an invalid digit. A lone "+" passes the first empty test and is caught by the second.
platform::Result<std::uint64_t> parse_u64_text(std::string_view text) {
    if (text.empty()) return platform::fail_internal("Parse error: cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return platform::fail_internal("Parse error: invalid digit found in string");
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return platform::fail_internal("Parse error: invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether value * 10 + digit would pass the maximum. With value
        // 1844674407370955161 a digit 5 just fits, while for 6 the limit drops to
        // 1844674407370955160 and the flag is set. The value may wrap afterwards, but it is then
        // not returned.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
        value = value * 10 + digit;
    }
    // A bad digit anywhere is reported before an overflow, whatever comes first.
    if (too_large) return platform::fail_internal("Parse error: number too large to fit in target type");
    return value;
}

// A 32-byte key takes at most 44 base58 characters, so longer text is refused before it is
// decoded. Decoding must then give exactly 32 bytes; too many share the message for bad
// characters, and too few are a wrong size.
platform::Result<solana::Pubkey> parse_address_text(std::string_view text) {
    constexpr std::size_t kMaxAddressText = 44;
    if (text.size() > kMaxAddressText) return platform::fail_internal("Parse error: address text is the wrong size");
    auto bytes = platform::base58_decode(text);
    if (!bytes || bytes->size() > 32) return platform::fail_internal("Parse error: invalid base58 address text");
    if (bytes->size() < 32) return platform::fail_internal("Parse error: address text is the wrong size");
    solana::Pubkey out;
    std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
    return out;
}

std::string address_text(const solana::Pubkey& address) { return platform::base58_encode(address.bytes); }

namespace {

platform::Result<std::string> read_string(json::Reader& reader) {
    std::string text;
    if (auto r = json::read_json(reader, text); !r) return std::unexpected(r.error());
    return text;
}

// A failure to read the string is passed on as it is, while a parse failure goes through
// reader.fail. In both cases `out` keeps its old value.
template <class T, class Parse>
platform::Status read_parsed(json::Reader& reader, T& out, Parse&& parse) {
    auto text = read_string(reader);
    if (!text) return std::unexpected(text.error());
    auto value = parse(*text);
    if (!value) return reader.fail(value.error().message);
    out = *value;
    return {};
}

}  // namespace

namespace field_as_string {

json::Value to_json(std::uint64_t value) { return json::Value(std::to_string(value)); }
json::Value to_json(const solana::Pubkey& value) { return json::Value(address_text(value)); }

platform::Status read(json::Reader& reader, std::uint64_t& out) { return read_parsed(reader, out, parse_u64_text); }
platform::Status read(json::Reader& reader, solana::Pubkey& out) {
    return read_parsed(reader, out, parse_address_text);
}

}  // namespace field_as_string

namespace option_field_as_string {

json::Value to_json(const std::optional<std::uint64_t>& value) {
    return value ? field_as_string::to_json(*value) : json::Value(nullptr);
}
json::Value to_json(const std::optional<solana::Pubkey>& value) {
    return value ? field_as_string::to_json(*value) : json::Value(nullptr);
}

platform::Status read(json::Reader& reader, std::optional<std::uint64_t>& out) {
    // The lambda picks the overload by its parameter type; field_as_string::read has two, so its
    // bare name could not be passed.
    return json::read_optional(reader, out, [](json::Reader& r, std::uint64_t& v) { return field_as_string::read(r, v); });
}
platform::Status read(json::Reader& reader, std::optional<solana::Pubkey>& out) {
    return json::read_optional(reader, out,
                               [](json::Reader& r, solana::Pubkey& v) { return field_as_string::read(r, v); });
}

}  // namespace option_field_as_string

}  // namespace zorvex_swap_api_client::serde_helpers
