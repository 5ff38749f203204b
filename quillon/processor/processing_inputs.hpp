#pragma once

// What a call of the processor borrows besides the request: the clients its roads call, the
// checkpoint channel its steps report to, the time source and the service's stop.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clients/message_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "platform/time_source.hpp"
#include "quillon/checkpoint_events_channel.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"

namespace quillon::processor {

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
    const CheckpointEventsSender& checkpoint_events_tx;
    // Step start times and the expiry rule read its wall time; pauses between attempts are taken
    // on it.
    platform::TimeSource time = {};
    // Requested when the service stops: a road waiting between attempts gives up at once and the
    // request goes back to the queue.
    std::stop_token stop = {};
    // The signatures of the main transactions announced in completion messages for this request:
    // those earlier deliveries announced, carried in by the delivery, then those this call hands
    // over for landing. None: not kept.
    std::vector<std::string>* announced_signatures = nullptr;
    // The process-wide back-off after a failure because a service did not answer: counts the
    // failure and gives the pause it calls for. A swap waits it between such attempts of its own;
    // none: those attempts wait the swap's usual pause.
    std::function<std::chrono::milliseconds()> outage_backoff = {};
};

}  // namespace quillon::processor
