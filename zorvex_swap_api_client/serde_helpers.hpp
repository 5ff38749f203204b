#pragma once

// Field encoders of the aggregator records: amounts and addresses travel as JSON strings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "solana/pubkey.hpp"

namespace zorvex_swap_api_client::serde_helpers {

// Text forms. Failures read "Parse error: " and a description naming the kind of failure.
// An amount: optional leading "+", then decimal digits (leading zeros allowed), at most
// 18446744073709551615.
platform::Result<std::uint64_t> parse_u64_text(std::string_view text);
// An address: base58 text of exactly 32 bytes, at most 44 characters.
platform::Result<solana::Pubkey> parse_address_text(std::string_view text);
std::string address_text(const solana::Pubkey& address);

namespace field_as_string {

platform::json::Value to_json(std::uint64_t value);
platform::json::Value to_json(const solana::Pubkey& value);
// The value must be a JSON string (a JSON number is a type error), whose content is parsed.
platform::Status read(platform::json::Reader& reader, std::uint64_t& out);
platform::Status read(platform::json::Reader& reader, solana::Pubkey& out);

}  // namespace field_as_string

namespace option_field_as_string {

// None is written as null.
platform::json::Value to_json(const std::optional<std::uint64_t>& value);
platform::json::Value to_json(const std::optional<solana::Pubkey>& value);
// null gives none; anything else is read as by field_as_string (an empty string fails).
platform::Status read(platform::json::Reader& reader, std::optional<std::uint64_t>& out);
platform::Status read(platform::json::Reader& reader, std::optional<solana::Pubkey>& out);

}  // namespace option_field_as_string

}  // namespace zorvex_swap_api_client::serde_helpers
