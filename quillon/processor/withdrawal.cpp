// The withdrawal road: pays a user an amount of a token on Solana from the bank's vault, through
// the bank program's request instruction around the implementation program's withdraw. One pass:
// every failure ends the call, and a retriable one is retried by the whole request coming back.

#include <spdlog/spdlog.h>

#include <utility>

#include "quillon/processor/request_account.hpp"
#include "quillon/processor/roads.hpp"
#include "quillon/processor/shared_steps.hpp"

namespace quillon::processor {

namespace {

using common::clients::HalvoraStrategyServicesHelper;

// Must succeed before withdraw() reads the request account without a check: a bad address turns
// into a failed crafting here, so a value returned from this function also proves that the address
// parsed.
StepResult<clients::RequestTransaction> craft_withdrawal_transaction(RoadContext& road,
                                                                     const clients::TransactionCraftingClient& crafting,
                                                                     const onchain::WithdrawalRequest& withdrawal) {
    road.retake_start_time();
    const auto& request_account = road.request_account();
    // With an unusable address the crafting client is not called. An error built from the parse
    // failure takes the place of its result, so both failures share the one branch below and are
    // reported under the same step.
    auto crafted = request_account
                       ? crafting.craft_request_withdrawal_transaction(withdrawal, *request_account)
                       : std::unexpected(clients::invalid_request_account_address(request_account.error()));
    if (!crafted) {
        return road.fail_by_code(
            ReportedStep::WithdrawalCrafting, crafted.error(),
            platform::due_to("Failed to craft request withdrawal transaction", crafted.error().message));
    }
    road.report_success(ReportedStep::WithdrawalCrafting);
    return std::move(*crafted);
}

// Needs the finished withdrawal transaction, because the buffers carry its request data next to
// the signature's proof hashes, epoch, aggregated key and leaf index. A failure is logged here and
// ends the call by its error code, with no step report.
StepResult<std::vector<solana::VersionedTransaction>> craft_request_buffers(
    const clients::TransactionCraftingClient& crafting, const SignatureArguments& signature,
    const clients::RequestTransaction& withdrawal_transaction, const solana::Pubkey& request_account,
    const onchain::WithdrawalRequest& withdrawal) {
    auto buffers = crafting.craft_create_or_append_request_buffer_tx(
        signature.proof_hashes, withdrawal_transaction.request_data, request_account, signature.current_epoch,
        withdrawal.valid_till_u64(), signature.aggregated_pubkey, signature.aggregated_signature,
        signature.leaf_index);
    if (!buffers) {
        auto message = platform::due_to("Failed to craft create or append merkle proof hashes buffer transaction",
                                        buffers.error().message);
        spdlog::error("{}", message);
        return end_by_code(buffers.error(), std::move(message));
    }
    return buffer_simulation_warnings(std::move(*buffers), kWithdrawalTexts.buffer_warning);
}

// Each step hands back either its value or the way the call ends, and that ending is passed up
// unchanged. The order follows the data: the signature gives the epoch for the merkle root check,
// and the crafted withdrawal gives the request data for the buffers.
StepResult<ExecutionOutcome> withdraw(RoadContext& road, const ProcessingInputs& inputs) {
    const auto& texts = kWithdrawalTexts;
    const auto& address = road.request().request_account_address;

    auto withdrawal = withdrawal_request_account_step(road);
    if (!withdrawal) return std::unexpected(std::move(withdrawal.error()));

    road.retake_start_time();
    auto signature = signature_step(road, inputs.signature_service,
                                    HalvoraStrategyServicesHelper::create_withdrawal_signature_query_param(address));
    if (!signature) return std::unexpected(std::move(signature.error()));

    // Taken anew so that the merkle root step is not timed from the start of the signature step.
    road.retake_start_time();
    auto merkle_root = merkle_root_when_behind(road, inputs.rpc, inputs.signature_service, signature->current_epoch,
                                               texts.merkle_root_spans);
    if (!merkle_root) return std::unexpected(std::move(merkle_root.error()));

    auto main = craft_withdrawal_transaction(road, inputs.crafting, *withdrawal);
    if (!main) return std::unexpected(std::move(main.error()));
    // The crafting has ended the call already when the address is no address.
    const auto& request_account = *road.request_account();

    auto a = craft_request_buffers(inputs.crafting, *signature, *main, request_account, *withdrawal);
    if (!a) return std::unexpected(std::move(a.error()));

    auto update = update_transactions(inputs.crafting, *merkle_root);
    if (!update) return std::unexpected(std::move(update.error()));

    // Both bundles below take this tip by pointer, so it has to stay alive and unmoved until the
    // second one is assembled.
    auto tip = tip_step(inputs.crafting);
    if (!tip) return std::unexpected(std::move(tip.error()));

    // Checked before the simulation, so a bundle over the limit costs no simulation call. The
    // withdrawal and the tip are not in the counts passed: with two request buffers, one proof
    // buffer and one root update the call gets 2, 1 and 1, though the bundle is also given those
    // two.
    if (auto too_many = bundle_limit_failure(a->size(), update->proof_buffers.size(), update->update_root.size(),
                                             texts.bundle_limit)) {
        return end_retriable(std::move(*too_many));
    }

    // The tip goes last, so its units decide the compute-unit limit.
    auto limit = bundle_simulation(road, inputs, assemble_bundle(*a, *update, main->transaction, &*tip),
                                   texts.terminal_simulation);
    if (!limit) return std::unexpected(std::move(limit.error()));

    // The transaction simulated above only served to find the limit. The one to be sent is rebuilt
    // from the same instructions and lookup tables with that limit.
    auto repacked = repack(inputs.crafting, main->instructions, main->lookup_tables, *limit, texts.repack_failure);
    if (!repacked) return end_retriable(std::move(repacked.error().message));

    // Has to be made from the repacked transaction: a new compute-unit limit changes the signed
    // message and with it the signature, so the simulated transaction's signature would never
    // appear on chain.
    const auto completion = completion_message(road.request(), *repacked);
    auto landed = landing(road, inputs, assemble_bundle(*a, *update, *repacked, &*tip), completion, texts);
    return end_with(settle_landing(std::move(landed), texts));
}

}  // namespace

ProcessResult run_withdrawal_road(RoadContext& road, const ProcessingInputs& inputs) {
    return finish(withdraw(road, inputs));
}

}  // namespace quillon::processor
