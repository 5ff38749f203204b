/*
 * Settles a request that the bank refuses because it was already carried out, by finding the
 * transaction that did it. The search tries the announced signatures first, then the history of
 * the request's unique account. With a signature found, the landing is logged, reported as the
 * step's success and published as a completion, and the outcome is a success. Without one the
 * request still ends as done, but nothing is reported or published.
 */
#include "quillon/processor/carried_out.hpp"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include "onchain/bank_addresses.hpp"
#include "onchain/request_accounts.hpp"
#include "quillon/processor/shared_steps.hpp"

namespace quillon::processor {

namespace {

// Signatures asked of the unique request account: it is written by the request's own
// transaction and hardly ever again, so the oldest successful one is within the first page.
constexpr std::size_t kAddressSignatureLimit = 1000;

// Tries the account data as a swap request, then as a withdrawal request; data that decodes as
// neither gives none, and the account lookup is then skipped.
std::optional<std::int64_t> valid_till_of(const TransactionExecutionRequest& request) {
    if (auto swap = onchain::SwapRequest::decode(request.request_account_data)) return swap->valid_till;
    if (auto withdrawal = onchain::WithdrawalRequest::decode(request.request_account_data)) return withdrawal->valid_till;
    return std::nullopt;
}

std::optional<std::string> oldest_successful_signature(const solana::RpcClient& rpc, const solana::Pubkey& account) {
    auto entries = rpc.get_signatures_for_address(account, kAddressSignatureLimit);
    if (!entries) {
        spdlog::warn("Failed to read the signatures of the unique request account {} due to: {}", account.to_base58(),
                     entries.error().message);
        // A failed read looks the same to the caller as an account without a successful
        // transaction: both give none.
        return std::nullopt;
    }
    // Newest first: the last successful entry is the oldest.
    for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry) {
        if (!entry->err) return entry->signature.to_base58();
    }
    return std::nullopt;
}

}  // namespace

std::optional<solana::Pubkey> unique_request_account(const TransactionExecutionRequest& request) {
    const auto valid_till = valid_till_of(request);
    if (!valid_till) return std::nullopt;
    const auto address = solana::Pubkey::from_base58(request.request_account_address);
    if (!address) return std::nullopt;
    // The cast keeps the 64 bits of the signed time, so a negative value turns into a large
    // unsigned one instead of being refused.
    return onchain::halvora_bank::get_unique_request_pda_account(*address, static_cast<std::uint64_t>(*valid_till));
}

std::optional<std::string> landed_announced_signature(const solana::RpcClient& rpc,
                                                      std::span<const std::string> announced) {
    std::vector<solana::Signature> signatures;
    for (const auto& text : announced) {
        // Texts that are not valid signatures are dropped, so later indexes follow this vector and
        // not the announced list. With the second of three texts invalid, status 1 belongs to the
        // third text.
        if (auto signature = solana::Signature::from_base58(text)) signatures.push_back(*signature);
    }
    // With nothing to ask about, the RPC call is spared.
    if (signatures.empty()) return std::nullopt;
    auto statuses = rpc.get_signature_statuses_with_history(signatures);
    if (!statuses) {
        spdlog::warn("Failed to read the statuses of the announced signatures due to: {}", statuses.error().message);
        return std::nullopt;
    }
    // Bounded by both lengths, so a reply of an unexpected size cannot lead past either vector.
    for (std::size_t i = 0; i < statuses->size() && i < signatures.size(); ++i) {
        const auto& status = (*statuses)[i];
        // An unknown signature has no status, and a transaction that failed on chain did not carry
        // out the request; both are passed over. The first match in announced order wins.
        if (status && !status->err && status->satisfies_commitment(solana::Commitment::confirmed)) {
            return signatures[i].to_base58();
        }
    }
    return std::nullopt;
}

std::optional<std::string> carried_out_signature(const solana::RpcClient& rpc,
                                                 const TransactionExecutionRequest& request,
                                                 std::span<const std::string> announced) {
    // A failed status read also gives none here, so the account lookup still gets its chance.
    if (auto landed = landed_announced_signature(rpc, announced)) return landed;
    const auto account = unique_request_account(request);
    if (!account) return std::nullopt;
    return oldest_successful_signature(rpc, *account);
}

// Sweep leaves the switch and takes the return after it, which also covers a value outside the
// listed cases.
LandingReport landing_report(TransactionExecutionRequestType type) {
    switch (type) {
        case TransactionExecutionRequestType::Withdrawal: return {kWithdrawalTexts.landed, kWithdrawalTexts.send_step};
        case TransactionExecutionRequestType::Swap: return {kSwapTexts.landed, kSwapTexts.send_step};
        case TransactionExecutionRequestType::Claim: return {kClaimTexts.landed, kClaimTexts.send_step};
        case TransactionExecutionRequestType::Sweep: break;
    }
    return {kSweepLanded, ReportedStep::SweepSend};
}

void report_landed(const RoadContext& road, const LandingReport& report, const std::string& signature) {
    spdlog::info("{}", format_road_text(report.landed, signature));
    // The log line is written either way; the success report needs a step to be filed under.
    if (report.send_step) road.report_success(*report.send_step, signature);
}

// Takes the signature by value because the success outcome takes it over at the end.
ProcessResult settle_carried_out(const RoadContext& road, const ProcessingInputs& inputs,
                                 std::optional<std::string> signature) {
    if (!signature) {
        spdlog::warn("{}", kCarriedOutWithoutSignature);
        // The missing signature may only mean that an RPC read failed, so the request is closed on
        // the bank's word and not treated as a failure.
        return ExecutionOutcome::done(std::string(kCarriedOutWithoutSignature));
    }
    report_landed(road, landing_report(road.request().type), *signature);
    // The announcements of the earlier deliveries may have named other attempts, or been lost:
    // the consumers of completion messages learn the landed signature here.
    publish_completion(inputs.completion_publisher, completion_message(road.request(), *signature),
                       kCarriedOutPublishFailure);
    // The move has to stay last: the report and the completion message above still read the
    // signature.
    return ExecutionOutcome::success(std::move(*signature));
}

ProcessResult settle_refused_as_carried_out(const RoadContext& road, const ProcessingInputs& inputs,
                                            std::string_view bank_error) {
    spdlog::info("{}", format_road_text(kCarriedOutLine, bank_error));
    // An absent list becomes an empty span, which sends the search straight to the unique request
    // account. The span only views the strings held by the inputs, which must outlive the search.
    const std::span<const std::string> announced =
        inputs.announced_signatures ? std::span<const std::string>(*inputs.announced_signatures)
                                    : std::span<const std::string>();
    return settle_carried_out(road, inputs,
                              carried_out_signature(*inputs.rpc.rpc_client(), road.request(), announced));
}

}  // namespace quillon::processor
