// The swap road: fills one swap request of the bank program at a price the aggregator quotes
// moments before the bundle goes out. Everything that does not depend on the price (signature,
// transfer fee, request buffers, merkle-root update) is made once per delivery; then each attempt
// quotes, crafts the request-swap transaction around the aggregator's instructions, simulates the
// bundle, re-packs, tips and lands.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/helpers/halvora_helper.hpp"
#include "quillon/clients/transaction_crafting_client_intents.hpp"
#include "quillon/processor/request_account.hpp"
#include "quillon/processor/roads.hpp"
#include "quillon/processor/shared_steps.hpp"
#include "quillon/processor/swap_attempts.hpp"
#include "solana/pubkey.hpp"

namespace quillon::processor {

namespace {

using solana::VersionedTransaction;

constexpr std::string_view kNoUserSlippage = "Swap request has no user slippage settings";
constexpr std::string_view kAttemptsUsedUp = "Failed to execute swap transaction after MAX retries";
constexpr std::string_view kAttemptsStopped = "Swap attempts stopped before the next attempt";

// What is made once per delivery and reused by every attempt.
struct SwapPreparation {
    onchain::SwapRequest swap_request;
    solana::Pubkey request_account;
    solana::Pubkey token_mint;  // from the swap request's mint text
    bool has_transfer_fee_extension = false;
    std::vector<VersionedTransaction> request_buffers;  // A
    UpdateTransactions update;                         // B and C
    // The most accounts a route may take beside what the request-swap transaction holds itself.
    std::uint64_t route_account_budget = 0;
};

// Whether the sold token's mint carries a transfer fee; only asked when the user sells the token
// for USDC (the delegate fill then swaps on the vault's accounts).
StepResult<bool> transfer_fee_check(RoadContext& road, const ProcessingInputs& inputs,
                                    const onchain::SwapRequest& swap_request,
                                    const platform::Result<solana::Pubkey>& mint) {
    road.retake_start_time();
    if (swap_request.direction != 0) return false;
    constexpr std::string_view what = "Failed to verify if token has transfer tax extension";
    if (!mint) return road.fail_terminal(ReportedStep::TransferFeeCheck, platform::due_to(what, mint.error().message));
    auto has_fee = inputs.rpc.token_has_transfer_fee_extension(*mint);
    if (!has_fee) {
        return road.fail_retriable(ReportedStep::TransferFeeCheck, platform::due_to(what, has_fee.error().message));
    }
    road.report_success(ReportedStep::TransferFeeCheck);
    return *has_fee;
}

// The fill's calldata for the request buffers; where the request's address or mint text is no
// address, the error the crafting of the fill gives for it.
platform::Result<clients::ExecuteSwapInstruction> calldata_fill(const ProcessingInputs& inputs,
                                                                const onchain::SwapRequest& swap_request,
                                                                const platform::Result<solana::Pubkey>& request_account,
                                                                const platform::Result<solana::Pubkey>& mint,
                                                                bool has_transfer_fee_extension) {
    if (!request_account) return std::unexpected(clients::invalid_request_account_address(request_account.error()));
    if (!mint) return std::unexpected(clients::invalid_token_mint_address(mint.error()));
    return inputs.crafting.craft_execute_swap_instruction(*request_account, *mint, swap_request,
                                                          has_transfer_fee_extension);
}

StepResult<std::vector<VersionedTransaction>> request_buffers(const ProcessingInputs& inputs,
                                                              const SignatureArguments& signature,
                                                              const onchain::SwapRequest& swap_request,
                                                              const solana::Pubkey& request_account,
                                                              const clients::ExecuteSwapInstruction& fill) {
    auto buffers = inputs.crafting.craft_create_or_append_request_buffer_tx(
        signature.proof_hashes, fill.data, request_account, signature.current_epoch, swap_request.valid_till_u64(),
        signature.aggregated_pubkey, signature.aggregated_signature, signature.leaf_index);
    if (!buffers) {
        auto message = platform::due_to("Failed to craft create or append merkle proof hashes buffer transaction",
                                        buffers.error().message);
        spdlog::error("{}", message);
        return end_by_code(buffers.error(), std::move(message));
    }
    return buffer_simulation_warnings(std::move(*buffers), kSwapTexts.buffer_warning);
}

StepResult<SwapPreparation> prepare_swap(RoadContext& road, const ProcessingInputs& inputs) {
    const auto& request = road.request();
    auto swap_request = swap_request_account_step(road);
    if (!swap_request) return std::unexpected(std::move(swap_request.error()));

    road.retake_start_time();
    auto signature = signature_step(road, inputs.signature_service,
                                    common::clients::HalvoraStrategyServicesHelper::create_swap_signature_query_param(
                                        request.request_account_address));
    if (!signature) return std::unexpected(std::move(signature.error()));

    auto token_mint = common::helpers::bytes_to_string_without_padding(swap_request->token_mint);
    if (!token_mint) return end_terminal(token_mint.error().message);

    // Decoded once: the transfer-fee check, the calldata and every attempt's crafting read it.
    const auto mint = solana::Pubkey::from_base58(*token_mint);
    auto has_fee = transfer_fee_check(road, inputs, *swap_request, mint);
    if (!has_fee) return std::unexpected(std::move(has_fee.error()));

    auto fill = calldata_fill(inputs, *swap_request, road.request_account(), mint, *has_fee);
    if (!fill) {
        return end_by_code(fill.error(),
                           platform::due_to("Failed to craft execute swap instruction for calldata", fill.error().message));
    }
    // The calldata's crafting has ended the call when either text is no address, or the keeper
    // does not decode.
    const auto& request_account = *road.request_account();
    const auto route_budget = clients::route_account_budget(clients::request_swap_own_account_count(
        inputs.crafting.keeper_keypair()->pubkey(), request_account, swap_request->valid_till_u64(), fill->instruction));
    auto buffers = request_buffers(inputs, *signature, *swap_request, request_account, *fill);
    if (!buffers) return std::unexpected(std::move(buffers.error()));

    UpdateTransactions update;
    if (merkle_root_update_needed(inputs.rpc, signature->current_epoch)) {
        auto merkle_root = merkle_root_fetch(road, inputs.signature_service, kSwapTexts.merkle_root_spans);
        if (!merkle_root) return std::unexpected(std::move(merkle_root.error()));
        auto crafted = update_transactions(inputs.crafting, *merkle_root);
        if (!crafted) return std::unexpected(std::move(crafted.error()));
        update = std::move(*crafted);
    }
    return SwapPreparation{*swap_request,        request_account,   *mint,       *has_fee,
                           std::move(*buffers), std::move(update), route_budget};
}

// ---- one attempt -----------------------------------------------------------------------------------

// How an attempt ended: the call's result, or the next attempt (at once or after the pause).
using AttemptEnd = std::variant<ProcessResult, NextAttempt>;

// The attempt's quote; the failure's code when the aggregator gave none (a counted failure of the
// attempt).
std::expected<common::shared_structs::quote::ZorvexQuoteResponse, platform::ErrorCode> quote_step(const RoadContext& road,
                                                                           const ProcessingInputs& inputs,
                                                                           const SwapPreparation& swap,
                                                                           std::int16_t user_slippage,
                                                                           SwapAttempts& attempts) {
    auto quote = inputs.quote.get_solana_quote_for_strategy_service(
        swap.swap_request, user_slippage, attempts.slippage_cap, attempts.fixed_slippage,
        attempts.max_accounts_reduction, swap.route_account_budget);
    if (!quote) {
        auto message = platform::due_to("Failed to get solana quote", quote.error().message);
        spdlog::error("{}", message);
        road.report_failure(ReportedStep::Quote, message);
        return std::unexpected(quote.error().code);
    }
    attempts.quoted(quote->slippage_bps);
    road.report_success(ReportedStep::Quote);
    return std::move(*quote);
}

// The request-swap transaction around the quote's instructions; the failure's code when it could
// not be crafted (a counted failure of the attempt).
std::expected<clients::RequestTransaction, platform::ErrorCode> request_swap_step(RoadContext& road, const ProcessingInputs& inputs,
                                                             const SwapPreparation& swap,
                                                             common::shared_structs::quote::ZorvexQuoteResponse quote,
                                                             SwapAttempts& attempts) {
    road.retake_start_time();
    auto crafted = inputs.crafting.craft_request_swap_transaction(swap.swap_request, swap.request_account, swap.token_mint,
                                                                  swap.has_transfer_fee_extension, std::move(quote));
    if (crafted) return std::move(*crafted);

    auto message = platform::due_to("Failed to craft request swap transaction", crafted.error().message);
    spdlog::warn("{}", message);
    // The transaction over the size limit, by the crafting's own check or the aggregator's refusal:
    // either way a route over fewer accounts is what the next quote must ask for.
    if (crafted.error().code == platform::ErrorCode::too_large) {
        attempts.transaction_too_large();
        spdlog::warn("Reducing max accounts by 5 due to VersionedTransaction too large error, current max accounts "
                     "to reduce: {}",
                     attempts.max_accounts_reduction);
    }
    road.report_failure(ReportedStep::SwapCrafting, message);
    return std::unexpected(crafted.error().code);
}

// Whether the bundle simulation ended for a transaction over the lock limit (its one too-large
// ending).
bool too_many_account_locks(const ProcessResult& simulation_end) {
    return !simulation_end && simulation_end.error().code == platform::ErrorCode::too_large;
}

AttemptEnd run_attempt(RoadContext& road, const ProcessingInputs& inputs, const SwapPreparation& swap,
                       std::int16_t user_slippage, SwapAttempts& attempts) {
    auto quote = quote_step(road, inputs, swap, user_slippage, attempts);
    if (!quote) return attempts.counted_failure(quote.error());

    auto request_swap = request_swap_step(road, inputs, swap, std::move(*quote), attempts);
    if (!request_swap) return attempts.counted_failure(request_swap.error());

    if (auto too_many = bundle_limit_failure(swap.request_buffers.size(), swap.update.proof_buffers.size(),
                                             swap.update.update_root.size(), kSwapTexts.bundle_limit)) {
        spdlog::error("{}", *too_many);
        return ProcessResult(std::unexpect, platform::Error(std::move(*too_many), platform::ErrorCode::internal));
    }

    const auto simulation_bundle = assemble_bundle(swap.request_buffers, swap.update, request_swap->transaction, nullptr);
    auto compute_unit_limit = bundle_simulation(road, inputs, simulation_bundle, kSwapTexts.terminal_simulation);
    if (!compute_unit_limit) {
        // The route locks more accounts than the runtime allows beside ours: like a route over
        // the packet, the next quote asks for fewer accounts.
        if (too_many_account_locks(compute_unit_limit.error())) {
            attempts.transaction_too_large();
            spdlog::warn("Reducing max accounts by 5 due to too many account locks, current max accounts to reduce: {}",
                         attempts.max_accounts_reduction);
            return attempts.counted_failure();
        }
        return std::move(compute_unit_limit.error());
    }

    auto repacked = repack(inputs.crafting, std::move(request_swap->instructions),
                           std::move(request_swap->lookup_tables), *compute_unit_limit, kSwapTexts.repack_failure);
    if (!repacked) return attempts.counted_failure(repacked.error().code);

    auto tip = tip_step(inputs.crafting);
    if (!tip) return std::move(tip.error());

    const auto completion = completion_message(road.request(), *repacked);
    auto landed = landing(road, inputs, assemble_bundle(swap.request_buffers, swap.update, *repacked, &*tip),
                          completion, kSwapTexts);
    return std::visit(
        [&](auto& end) -> AttemptEnd {
            using End = std::decay_t<decltype(end)>;
            if constexpr (std::is_same_v<End, LandingEnd::Landed>) {
                return ProcessResult(ExecutionOutcome::success(std::move(end.signature)));
            } else if constexpr (std::is_same_v<End, LandingEnd::NotLanded>) {
                return attempts.not_landed();
            } else if constexpr (std::is_same_v<End, LandingEnd::TerminalBankError>) {
                return ProcessResult(ExecutionOutcome::terminal(std::move(end.text)));
            } else if constexpr (std::is_same_v<End, LandingEnd::Settled>) {
                return std::move(end.result);
            } else {
                return attempts.counted_failure(end.code);
            }
        },
        landed.value);
}

// The pause before the next attempt. A service that did not answer is waited out with the
// process-wide back-off, never less than the usual pause: the attempts of one delivery must not
// press a failing service harder than the redeliveries of the process do.
std::chrono::milliseconds attempt_pause(NextAttempt next, const ProcessingInputs& inputs) {
    if (next != NextAttempt::after_backoff || !inputs.outage_backoff) return kSwapAttemptPause;
    return std::max(kSwapAttemptPause, inputs.outage_backoff());
}

}  // namespace

ProcessResult run_swap_road(RoadContext& road, const ProcessingInputs& inputs) {
    auto swap = prepare_swap(road, inputs);
    if (!swap) return std::move(swap.error());

    SwapAttempts attempts;
    for (;;) {
        road.retake_start_time();
        if (attempts.used_up()) {
            road.report_failure(ReportedStep::SwapSend, std::string(kAttemptsUsedUp));
            return std::unexpected(platform::Error(std::string(kAttemptsUsedUp), platform::ErrorCode::internal));
        }
        const auto& user_slippage = road.request().user_slippage_settings;
        if (!user_slippage) {
            spdlog::error("{}", kNoUserSlippage);
            return ExecutionOutcome::terminal(std::string(kNoUserSlippage));
        }

        auto end = run_attempt(road, inputs, *swap, *user_slippage, attempts);
        if (auto* result = std::get_if<ProcessResult>(&end)) return std::move(*result);
        const auto next = std::get<NextAttempt>(end);
        if (next != NextAttempt::at_once && !inputs.time.pause(attempt_pause(next, inputs), inputs.stop)) {
            return std::unexpected(platform::Error(std::string(kAttemptsStopped), platform::ErrorCode::internal));
        }
    }
}

}  // namespace quillon::processor
