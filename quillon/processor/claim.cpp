// The claim road: invalidates a swap or withdrawal request that was not filled. The request's
// merkle proof is written into a buffer account of the request, the bank's `invalidate_request`
// reads it from there, and everything lands as one Jito bundle. One pass: every failure ends the
// call, and a retriable one is retried by the whole request coming back.

#include <spdlog/spdlog.h>

#include <utility>

#include "quillon/helpers/solana_helpers.hpp"
#include "quillon/processor/request_account.hpp"
#include "quillon/processor/roads.hpp"
#include "quillon/processor/shared_steps.hpp"

namespace quillon::processor {

namespace {

using common::clients::HalvoraStrategyServicesHelper;
using helpers::solana_helpers::MerkleProofSeed;

// The request's own address text names the account to invalidate. When it is no address, no
// delivery of the same request ever can be carried out.
StepResult<solana::Pubkey> request_address(const RoadContext& road) {
    const auto& address = road.request_account();
    if (!address) {
        auto message = platform::due_to("Claim request's request_account_address is not a Solana address",
                                        address.error().message);
        spdlog::error("{}", message);
        return end_terminal(std::move(message));
    }
    return *address;
}

// A: the request's merkle proof, written into the buffer account that the invalidation reads. A
// claim writes it on every delivery, whether or not the bank's merkle root is updated as well.
StepResult<std::vector<solana::VersionedTransaction>> craft_request_proof_buffers(
    const clients::TransactionCraftingClient& crafting, const SignatureArguments& signature,
    const solana::Pubkey& request) {
    auto buffers = crafting.craft_create_merkle_proof_buffer_tx(
        signature.proof_hashes, MerkleProofSeed{MerkleProofSeed::RequestKey{request}}, signature.current_epoch,
        signature.leaf_index, signature.aggregated_pubkey);
    if (!buffers) {
        auto message = platform::due_to("Failed to craft create or append merkle proof hashes buffer transaction",
                                        buffers.error().message);
        spdlog::error("{}", message);
        return end_by_code(buffers.error(), std::move(message));
    }
    return buffer_simulation_warnings(std::move(*buffers), kClaimTexts.buffer_warning);
}

// The invalidation itself. Its span starts where the proof buffers' crafting started, so that
// it covers both.
StepResult<clients::InvalidateRequestTransaction> craft_invalidation(const RoadContext& road,
                                                                     const clients::TransactionCraftingClient& crafting,
                                                                     const solana::Pubkey& request,
                                                                     std::int64_t valid_till,
                                                                     const SignatureArguments& signature) {
    auto crafted = crafting.craft_invalidate_request_transaction(request, static_cast<std::uint64_t>(valid_till),
                                                                 MerkleProofSeed{MerkleProofSeed::RequestKey{request}},
                                                                 signature.aggregated_signature);
    if (!crafted) {
        return road.fail_by_code(ReportedStep::ClaimCrafting, crafted.error(),
                                 platform::due_to("Failed to craft invalidate request v2 transaction",
                                                  crafted.error().message));
    }
    road.report_success(ReportedStep::ClaimCrafting);
    return std::move(*crafted);
}

StepResult<ExecutionOutcome> claim(RoadContext& road, const ProcessingInputs& inputs) {
    const auto& texts = kClaimTexts;

    // The signature comes first, under the start time of the call.
    auto signature = signature_step(road, inputs.signature_service,
                                    HalvoraStrategyServicesHelper::create_invalidate_signature_query_param(
                                        road.request().request_account_address));
    if (!signature) return std::unexpected(std::move(signature.error()));

    auto valid_till = claim_request_account_step(road);
    if (!valid_till) return std::unexpected(std::move(valid_till.error()));

    road.retake_start_time();
    auto merkle_root = merkle_root_when_behind(road, inputs.rpc, inputs.signature_service, signature->current_epoch,
                                               texts.merkle_root_spans);
    if (!merkle_root) return std::unexpected(std::move(merkle_root.error()));

    road.retake_start_time();
    auto request = request_address(road);
    if (!request) return std::unexpected(std::move(request.error()));
    auto a = craft_request_proof_buffers(inputs.crafting, *signature, *request);
    if (!a) return std::unexpected(std::move(a.error()));
    auto main = craft_invalidation(road, inputs.crafting, *request, *valid_till, *signature);
    if (!main) return std::unexpected(std::move(main.error()));

    auto update = update_transactions(inputs.crafting, *merkle_root);
    if (!update) return std::unexpected(std::move(update.error()));

    if (auto too_many = bundle_limit_failure(a->size(), update->proof_buffers.size(), update->update_root.size(),
                                             texts.bundle_limit)) {
        return end_retriable(std::move(*too_many));
    }

    // Simulated without the tip: the invalidation goes last, so its units decide the limit.
    auto limit = bundle_simulation(road, inputs, assemble_bundle(*a, *update, main->transaction, nullptr),
                                   texts.terminal_simulation);
    if (!limit) return std::unexpected(std::move(limit.error()));

    auto repacked = repack(inputs.crafting, std::move(main->instructions), {}, *limit, texts.repack_failure);
    if (!repacked) return end_retriable(std::move(repacked.error().message));

    auto tip = tip_step(inputs.crafting);
    if (!tip) return std::unexpected(std::move(tip.error()));

    const auto completion = completion_message(road.request(), *repacked);
    // Announced here and once more by the sending client after its own simulation: consumers
    // downstream count on both copies.
    publish_completion(inputs.completion_publisher, completion,
                       "Failed to publish crafted invalidate request transaction signature to poller queue: {}");
    auto landed = landing(road, inputs, assemble_bundle(*a, *update, *repacked, &*tip), completion, texts);
    return end_with(settle_landing(std::move(landed), texts));
}

}  // namespace

ProcessResult run_claim_road(RoadContext& road, const ProcessingInputs& inputs) { return finish(claim(road, inputs)); }

}  // namespace quillon::processor
