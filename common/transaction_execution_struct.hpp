#pragma once

// The intake request: read from every intake message, written again when a failed request is
// put back on the intake exchange.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/json.hpp"

namespace common::transaction_execution_struct {

// The request kinds. A new kind goes last and is named in kRequestKindCount: every table with a
// row per kind is sized by the count, so each fails to build until it has the new kind's row.
enum class TransactionExecutionRequestType : std::uint8_t { Swap, Withdrawal, Claim, Sweep };
inline constexpr std::size_t kRequestKindCount = static_cast<std::size_t>(TransactionExecutionRequestType::Sweep) + 1;

// "Swap", "Withdrawal", "Claim", "Sweep".
std::string_view to_string(TransactionExecutionRequestType type);
// The text form, or an object with that single key and a null value.
platform::Status read_json(platform::json::Reader& reader, TransactionExecutionRequestType& out);

struct TransactionExecutionRequest {
    TransactionExecutionRequestType type = TransactionExecutionRequestType::Swap;
    platform::Bytes request_account_data;
    std::string request_account_address;
    std::optional<std::int16_t> user_slippage_settings;
    std::optional<std::string> halvora_tx_hash;
    std::int64_t absolute_start_time_ms = 0;
    // Free-form; objects inside keep the order of their keys. Null reads as none.
    std::optional<platform::json::Value> deserialized_execution_data;
    // Not part of the body, neither read nor written with it: the signatures of the main
    // transactions earlier deliveries of the request announced, which a republished copy carries
    // in its headers.
    std::vector<std::string> announced_signatures = {};
};

platform::Status read_json(platform::json::Reader& reader, TransactionExecutionRequest& out);

// Largest intake message body read: real requests take a few kilobytes; this leaves room for
// account data far beyond any request account while keeping 50 requests in flight cheap.
inline constexpr std::size_t kMaxRequestBody = 1u << 20;

// A failed reading carries the code too_large when the body is longer than kMaxRequestBody (it
// is then not read at all). Whatever the code, the body cannot become a request: it is logged and
// acknowledged like any undecodable body.

// Why a body of `size` bytes, above kMaxRequestBody, is no request.
platform::Error body_too_large(std::uint64_t size);

// A message body: one object (or the array of the seven values), only whitespace around it.
// The error text names the first problem and its line and column.
platform::Result<TransactionExecutionRequest> read_transaction_execution_request(platform::ByteView body);
platform::Result<TransactionExecutionRequest> read_transaction_execution_request(std::string_view body);

platform::json::Value to_json(const TransactionExecutionRequest& request);
// Compact JSON with all seven keys in declaration order, absent values as null. Cannot fail.
std::string write_json(const TransactionExecutionRequest& request);

}  // namespace common::transaction_execution_struct
