#pragma once

// Field encoders of the service's own aggregator records. The JSON encoders are the same as
// the aggregator client's (shared, not copied); this module adds the query-string carrier,
// base64 byte strings and comma-joined lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json.hpp"
#include "solana/pubkey.hpp"
#include "zorvex_swap_api_client/serde_helpers.hpp"

namespace common::helpers::serde_helpers {

using zorvex_swap_api_client::serde_helpers::address_text;
using zorvex_swap_api_client::serde_helpers::parse_address_text;
using zorvex_swap_api_client::serde_helpers::parse_u64_text;

// application/x-www-form-urlencoded: space as "+", every byte other than A-Z a-z 0-9 * - . _
// as %XX.
std::string form_urlencode(std::string_view text);

// A URL query being built pair by pair, each pair form-encoded.
class FormQuery {
public:
    FormQuery& append_pair(std::string_view key, std::string_view value);
    // "a=1&b=2"; empty when no pair was appended.
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

namespace field_as_string {

using zorvex_swap_api_client::serde_helpers::field_as_string::read;
using zorvex_swap_api_client::serde_helpers::field_as_string::to_json;

void append_query(FormQuery& query, std::string_view key, std::uint64_t value);
void append_query(FormQuery& query, std::string_view key, std::string_view text);

}  // namespace field_as_string

namespace optional_field_as_string {

using zorvex_swap_api_client::serde_helpers::option_field_as_string::read;
using zorvex_swap_api_client::serde_helpers::option_field_as_string::to_json;

}  // namespace optional_field_as_string

namespace base64_serialize_deserialize {

// Standard, canonically padded base64 in a JSON string; failures read "base64 decoding error: ...".
platform::Status read(platform::json::Reader& reader, platform::Bytes& out);

}  // namespace base64_serialize_deserialize

namespace vec_as_comma_string {

// One pair, always appended: the items joined with "," (an empty list gives an empty value).
void append_query(FormQuery& query, std::string_view key, const std::vector<std::string>& items);

}  // namespace vec_as_comma_string

}  // namespace common::helpers::serde_helpers
