#pragma once

// The completion message published for each transaction a poller of the network is to follow.

#include <cstdint>
#include <optional>
#include <string>

#include "common/transaction_execution_struct.hpp"
#include "platform/bytes.hpp"
#include "platform/json.hpp"

namespace common::shared_struct {

using transaction_execution_struct::TransactionExecutionRequestType;

struct PollerMessage {
    std::string transaction_hash;
    std::optional<std::string> halvora_transaction_hash;
    TransactionExecutionRequestType type = TransactionExecutionRequestType::Swap;
    std::string request_account_address;
    platform::Bytes request_account_data;
    std::uint32_t retry_count = 0;
    std::int64_t absolute_start_time_ms = 0;
};

platform::json::Value to_json(const PollerMessage& message);
// Compact JSON with the seven keys in declaration order. Cannot fail.
std::string write_json(const PollerMessage& message);

}  // namespace common::shared_struct
