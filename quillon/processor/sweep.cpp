// The sweep road: moves a bridge deposit on with one transaction of the bank's `sweep`, sized by
// its own simulation and sent through every transaction RPC endpoint at once while its signature
// is awaited. No signature service, no merkle root, no bundle.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "common/shared_structs/bridge_program_pda.hpp"
#include "quillon/processor/carried_out.hpp"
#include "quillon/processor/request_account.hpp"
#include "quillon/processor/roads.hpp"
#include "quillon/processor/shared_steps.hpp"

namespace quillon::processor {

namespace {

using common::shared_structs::bridge_program_pda::BridgeDepositRequestPda;

// The deposit record rides in the request itself: when it is absent or unreadable, every
// delivery of the same request finds it so, so the request ends here.
StepResult<BridgeDepositRequestPda> deposit_record(const TransactionExecutionRequest& request) {
    static const platform::json::Value kAbsent = nullptr;
    auto record = common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda(
        request.deserialized_execution_data ? *request.deserialized_execution_data : kAbsent);
    if (!record) {
        auto message = platform::due_to("Failed to deserialize bridge deposit request data", record.error().message);
        spdlog::error("{}", message);
        return end_terminal(std::move(message));
    }
    return std::move(*record);
}

StepResult<solana::VersionedTransaction> craft_sweep(RoadContext& road, const clients::TransactionCraftingClient& crafting,
                                                     const BridgeDepositRequestPda& deposit) {
    road.retake_start_time();
    auto crafted = crafting.craft_sweep_transaction(deposit);
    if (!crafted) {
        return road.fail_by_code(ReportedStep::SweepCrafting, crafted.error(),
                                 platform::due_to("Failed to craft sweep transaction", crafted.error().message));
    }
    road.report_success(ReportedStep::SweepCrafting);
    // The program refused the sweep in its simulation: the chain would refuse it the same way.
    if (crafted->custom_error_code) {
        auto message = fmt::format("Sweep transaction simulation ran into an error: {}", *crafted->custom_error_code);
        spdlog::error("{}", message);
        return end_terminal(std::move(message));
    }
    return std::move(crafted->transaction);
}

StepResult<ExecutionOutcome> send(RoadContext& road, const clients::TransactionSendingClient& sending,
                                  const solana::VersionedTransaction& transaction) {
    road.retake_start_time();
    auto attributes = road.attributes();
    auto send_span = road.step_span(EventName::SendTransaction, std::nullopt, attributes);
    auto sent = sending.send_solana_tx_with_verification(transaction, std::move(send_span), std::move(attributes));
    if (!sent) {
        return road.fail_retriable(ReportedStep::SweepSend,
                                   platform::due_to("Failed to send solana sweep transaction", sent.error().message));
    }
    auto signature = sent->to_base58();
    report_landed(road, landing_report(TransactionExecutionRequestType::Sweep), signature);
    return ExecutionOutcome::success(std::move(signature));
}

StepResult<ExecutionOutcome> sweep(RoadContext& road, const ProcessingInputs& inputs) {
    // The sweep's steps start after its INFO line.
    road.retake_start_time();
    auto account = deposit_request_account_step(road);
    if (!account) return std::unexpected(std::move(account.error()));

    auto deposit = deposit_record(road.request());
    if (!deposit) return std::unexpected(std::move(deposit.error()));

    auto transaction = craft_sweep(road, inputs.crafting, *deposit);
    if (!transaction) return std::unexpected(std::move(transaction.error()));

    // Announced before the send: a sweep whose send fails has announced its signature already.
    const auto completion = completion_message(road.request(), *transaction);
    publish_completion(inputs.completion_publisher, completion,
                       "Failed to publish crafted sweep transaction signature to poller queue: {}");
    if (inputs.announced_signatures) inputs.announced_signatures->push_back(completion.transaction_hash);
    return send(road, inputs.sending, *transaction);
}

}  // namespace

ProcessResult run_sweep_road(RoadContext& road, const ProcessingInputs& inputs) { return finish(sweep(road, inputs)); }

}  // namespace quillon::processor
