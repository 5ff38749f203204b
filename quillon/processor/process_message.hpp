#pragma once

// Carries one intake request from start to end: selects the road of its kind, runs it step by
// step, reports every step as a checkpoint span and returns what decides the acknowledgement.
// Nothing survives a call; every failure inside it becomes a terminal outcome or a retriable
// failure, never the end of the task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clients/message_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/runtime.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/processor/execution_outcome.hpp"

namespace quillon::processor {

using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;

// Milliseconds since the Unix epoch, UTC: step start times and the expiry rule read it.
using Clock = std::function<std::int64_t()>;
// A pause between attempts: false when `stop` cut it short. Tests replace it so that they need
// not sleep.
using Pause = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

inline std::int64_t system_clock_ms() { return platform::now_ms(); }
inline bool sleeping_pause(std::chrono::milliseconds duration, std::stop_token stop) {
    return platform::sleep_for(duration, std::move(stop));
}

// Everything a call borrows besides the request, for the length of the call. The delivery task
// owns all of it.
struct ProcessingInputs {
    // Parent of every step span: the delivery's job span.
    const std::string& job_span_id;
    const common::clients::HalvoraStrategyServicesHelper& signature_service;
    // Completion messages that the claim and sweep roads publish themselves.
    const common::clients::MessagePublisher& completion_publisher;
    const clients::TransactionCraftingClient& crafting;
    const clients::TransactionSendingClient& sending;
    const clients::SolanaRpcClient& rpc;
    const common::clients::ZorvexQuoteClient& quote;
    const clients::CheckpointEventsSender& checkpoint_events_tx;
    Clock clock = system_clock_ms;
    Pause pause = sleeping_pause;
    // Requested when the service stops: a road waiting between attempts gives up at once and the
    // request goes back to the queue.
    std::stop_token stop = {};
};

// The INFO line each road starts with.
std::string_view road_start_line(TransactionExecutionRequestType type);

// Success, terminal outcome, or a retriable failure (the error).
ProcessResult process_message(const TransactionExecutionRequest& request, const ProcessingInputs& inputs);

}  // namespace quillon::processor
