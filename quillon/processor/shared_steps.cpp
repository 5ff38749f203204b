/*
 * Carries out the parts of a delivery that roads have in common: fetching signature and merkle
 * root, crafting the root update, simulating and assembling the bundle, and sending it. Functions
 * returning StepResult give either a value to go on with or a finished ending for the road to
 * return. The simulation yields a compute unit limit, repack builds a transaction with such a
 * limit, and landing sends the final bundle and sorts its outcome, which settle_landing turns into
 * the call's result. Differences between roads come in through RoadTexts, which holds switches for
 * span reporting as well as wording.
 */
#include "quillon/processor/shared_steps.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "quillon/helpers/solana_helpers.hpp"
#include "quillon/processor/carried_out.hpp"
#include "quillon/models/solana_program_error_code.hpp"

namespace quillon::processor {

namespace bank_errors = models::solana_program_error_code;
namespace rpc_response = models::rpc_response;

// The two last fields steer behaviour, not wording: with send_step set, landing reports its
// outcome as spans of that step, and merkle_root_spans is the road's choice for the `report_spans`
// argument of the merkle root steps.
const RoadTexts kWithdrawalTexts{
    .buffer_warning =
        "Create or append request buffer transaction simulation ran {} error (non-fatal, will be caught by bundle "
        "simulation)",
    .bundle_limit = "Withdrawal bundle exceeds Jito's 5-transaction limit ({} transactions)",
    .terminal_simulation = "Terminal bank program error detected during withdrawal bundle simulation: {}",
    .repack_failure = "Failed to pack withdrawal request transaction after compute budget simulation due to: {}",
    .landed = "Successfully executed withdrawal transaction on Solana at this signature: {}",
    .not_landed = "Failed to send and confirm solana withdrawal transaction. Jito bundle did not land",
    .terminal_landing = "Terminal bank program error during withdrawal send: {}",
    .landing_error = "Failed to send solana withdrawal transaction due to: {}",
    .send_step = ReportedStep::WithdrawalSend,
    .merkle_root_spans = true,
};

// With no send_step, a failed send is logged and returned, but landing hands over no failed span
// for it.
const RoadTexts kClaimTexts{
    .buffer_warning =
        "Create or append merkle proof buffer transaction simulation ran {} error (non-fatal, will be caught by "
        "bundle simulation)",
    .bundle_limit = "Claim bundle exceeds Jito's 5-transaction limit ({} transactions)",
    .terminal_simulation = "Terminal bank program error detected during claim bundle simulation: {}",
    .repack_failure = "Failed to pack invalidate request transaction after compute budget simulation due to: {}",
    .landed = "Successfully executed invalidate request transaction on Solana at this signature: {}",
    .not_landed = "Failed to send and confirm invalidate request transaction. Jito bundle did not land",
    .terminal_landing = "Terminal bank program error during claim send: {}",
    .landing_error = "Failed to send solana invalidate request transaction due to: {}",
    .send_step = std::nullopt,
    .merkle_root_spans = true,
};

// The empty not_landed text would become an empty error message in settle_landing, so a swap has
// to deal with LandingEnd::NotLanded before settling.
const RoadTexts kSwapTexts{
    .buffer_warning =
        "Create or append request buffer transaction simulation ran {} error (non-fatal, will be caught by bundle "
        "simulation)",
    .bundle_limit = "Swap bundle exceeds Jito's 5-transaction limit ({} transactions)",
    .terminal_simulation = "Terminal bank program error detected during swap bundle simulation: {}",
    .repack_failure = "Failed to pack request swap transaction after compute budget simulation due to: {}",
    .landed = "Successfully executed swap transaction on Solana at this signature: {}",
    .not_landed = "",  // a bundle that did not land starts the next attempt
    .terminal_landing = "Terminal bank program error during swap send: {}",
    .landing_error = "Failed to send solana swap transaction due to: {}",
    .send_step = ReportedStep::SwapSend,
    .merkle_root_spans = false,
};

namespace {

// The bank error's name when `code` is one of the bank program's own codes.
std::optional<std::string_view> bank_error_name(std::optional<std::uint32_t> code) {
    // No code and a code outside the bank program's own set give the same answer, so callers can
    // treat both as nothing to name.
    if (!code) return std::nullopt;
    auto bank_error = bank_errors::from_u32(*code);
    if (!bank_error) return std::nullopt;
    return bank_errors::as_str(*bank_error);
}

// The code a merkle-root update's failure is retried with: its cause's, unless that code would
// end the request. The update's proof belongs to the epoch, not to the request, so nothing about
// it ends the request for good: a later epoch's proof may fit a packet where this one does not.
platform::ErrorCode update_failure_code(platform::ErrorCode cause) {
    // Codes that leave the request open pass through unchanged, so a caller can still tell the
    // causes apart; the others are replaced by internal.
    return ends_request_for_good(cause) ? platform::ErrorCode::internal : cause;
}

}  // namespace

// ---- signature and merkle root --------------------------------------------------------------------

StepResult<SignatureArguments> signature_step(const RoadContext& road,
                                              const common::clients::HalvoraStrategyServicesHelper& signature_service,
                                              const common::shared_structs::bls_signature_struct::SignatureQueryParam& query) {
    auto reply = signature_service.get_signature(query);
    if (!reply) {
        // The error's code decides between terminal and retriable here, unlike the decoding below,
        // where a failure is retriable whatever its code.
        return road.fail_by_code(ReportedStep::Signature, reply.error(),
                                 platform::due_to("Failed to get signatures from bls signature service",
                                                  reply.error().message));
    }
    // The span covers the fetch alone and goes out before the reply is decoded. A reply that then
    // fails to decode ends the call as retriable without a failed span, so the step is not
    // reported twice.
    road.report_success(ReportedStep::Signature);
    auto arguments = common::clients::HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(
        std::move(*reply));
    if (!arguments) return end_retriable(arguments.error().message);
    return std::move(*arguments);
}

// The test is for a different epoch, not a smaller one: with a signature of epoch 12, a state at
// 11 asks for an update and so does a state at 13. The state is read through the client on each
// call, so two calls in one delivery may disagree.
bool merkle_root_update_needed(const clients::SolanaRpcClient& rpc, std::uint64_t signature_epoch) {
    return rpc.get_merkle_root_state_epoch() != signature_epoch;
}

StepResult<MerkleRootSignatureArguments> merkle_root_fetch(
    const RoadContext& road, const common::clients::HalvoraStrategyServicesHelper& signature_service,
    bool report_spans) {
    auto reply = signature_service.get_merkle_root();
    if (!reply) {
        auto message =
            platform::due_to("Failed to get merkle root from bls signature service", reply.error().message);
        // fail_by_code writes the ERROR line itself, which is why the line below belongs only to
        // the case without spans. Both ways end the call by the same code and with the same
        // message.
        if (report_spans) return road.fail_by_code(ReportedStep::MerkleRoot, reply.error(), std::move(message));
        spdlog::error("{}", message);
        return end_by_code(reply.error(), std::move(message));
    }
    if (report_spans) road.report_success(ReportedStep::MerkleRoot);
    // The fetch's span has gone out as a success; a reply that does not decode may be a passing
    // fault of the service, so it is retried like an undecodable signature reply.
    auto arguments =
        common::clients::HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(
            std::move(*reply));
    if (!arguments) {
        spdlog::error("{}", arguments.error().message);
        return end_retriable(arguments.error().message);
    }
    return std::move(*arguments);
}

StepResult<std::optional<MerkleRootSignatureArguments>> merkle_root_when_behind(
    const RoadContext& road, const clients::SolanaRpcClient& rpc,
    const common::clients::HalvoraStrategyServicesHelper& signature_service, std::uint64_t signature_epoch,
    bool report_spans) {
    // An empty optional is a success that means no update is needed; a failed fetch comes back as
    // an ending instead. Callers have to test the StepResult first and the optional second.
    if (!merkle_root_update_needed(rpc, signature_epoch)) return std::nullopt;
    auto fetched = merkle_root_fetch(road, signature_service, report_spans);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return std::move(*fetched);
}

StepResult<UpdateTransactions> update_transactions(const clients::TransactionCraftingClient& crafting,
                                                   const std::optional<MerkleRootSignatureArguments>& merkle_root) {
    // An update with both lists empty adds nothing to the count or the bundle, so a road can pass
    // it on without a special case.
    if (!merkle_root) return UpdateTransactions{};
    return update_transactions(crafting, *merkle_root);
}

StepResult<UpdateTransactions> update_transactions(const clients::TransactionCraftingClient& crafting,
                                                   const MerkleRootSignatureArguments& merkle_root) {
    using helpers::solana_helpers::MerkleProofSeed;
    // The buffer is seeded with the epoch, not with anything of the request, in line with the
    // proof belonging to the epoch.
    auto buffers = crafting.craft_create_merkle_proof_buffer_tx(
        merkle_root.merkle_proof_hashes, MerkleProofSeed{MerkleProofSeed::Epoch{merkle_root.epoch}},
        merkle_root.epoch, merkle_root.leaf_index, merkle_root.aggregated_pubkey);
    if (!buffers) {
        auto message = platform::due_to("Failed to craft update merkle root buffer transactions", buffers.error().message);
        spdlog::error("{}", message);
        // The ending is retriable whatever went wrong, and the code goes along only to tell the
        // caller the cause, after codes that would end the request have been replaced.
        return end_retriable(std::move(message), update_failure_code(buffers.error().code));
    }
    UpdateTransactions update;
    update.proof_buffers.reserve(buffers->size());
    // The buffers' own simulation codes are left to the bundle simulation to judge.
    for (auto& buffer : *buffers) update.proof_buffers.push_back(std::move(buffer.transaction));

    auto root = crafting.craft_update_merkle_root_transaction(merkle_root.epoch, merkle_root.merkle_root,
                                                              merkle_root.aggregated_signature);
    if (!root) {
        auto message = platform::due_to("Failed to craft update merkle root transaction", root.error().message);
        spdlog::error("{}", message);
        // The cause's code is not passed on here, in contrast to the buffers above; its text
        // survives in the message.
        return end_retriable(std::move(message));
    }
    // A bank error from the crafting simulation does not stop the update. The root transaction is
    // simulated on its own at this point, while the bundle simulation runs it behind the proof
    // buffers, so the verdict is left to that one.
    if (auto name = bank_error_name(root->custom_error_code)) {
        spdlog::warn(
            "Update merkle root transaction simulation ran into {} error (non-fatal, will be caught by bundle "
            "simulation)",
            *name);
    }
    update.update_root.push_back(std::move(root->transaction));
    return update;
}

// ---- bundle ------------------------------------------------------------------------------------

std::vector<solana::VersionedTransaction> buffer_simulation_warnings(std::vector<clients::RepackResult> buffers,
                                                                     RoadText<std::string_view> warning_text) {
    // Every buffer is kept, with or without a warning, and in its given order. The result has as
    // many transactions as the input, which keeps the later count for the bundle limit right.
    std::vector<solana::VersionedTransaction> transactions;
    transactions.reserve(buffers.size());
    for (auto& buffer : buffers) {
        if (auto name = bank_error_name(buffer.custom_error_code)) spdlog::warn("{}", format_road_text(warning_text, *name));
        transactions.push_back(std::move(buffer.transaction));
    }
    return transactions;
}

// Returns the failure text when the bundle is too long and nothing when it fits. The three counts
// are for the transactions in front of the main one, and the 2 added to the text stands for the
// main transaction and the tip: counts of 2, 1 and 1 would be reported as 6 transactions.
std::optional<std::string> bundle_limit_failure(std::size_t a, std::size_t b, std::size_t c,
                                                RoadText<std::size_t> limit_text) {
    const std::size_t n = a + b + c;
    if (n <= kMaxBufferAndUpdateTransactions) return std::nullopt;
    return format_road_text(limit_text, n + 2);
}

// Reads the last result only, so the transaction whose limit is wanted must be the last of the
// simulated bundle. Its use is raised by a fifth and the fraction cut off: 200000 units give
// 240000, unless the minimum is higher.
std::uint32_t compute_unit_limit(std::span<const rpc_response::TransactionResult> results) {
    if (results.empty()) return kMinimumComputeUnitLimit;
    constexpr double kMax = 4294967295.0;
    // The clamp has to come before the cast, because converting a double outside the range of the
    // target integer is undefined behaviour in C++.
    const double scaled = std::clamp(static_cast<double>(results.back().units_consumed) * 1.2, 0.0, kMax);
    return std::max(kMinimumComputeUnitLimit, static_cast<std::uint32_t>(scaled));
}

// Simulates the bundle and gives the compute unit limit for its last transaction. Failures to get
// or read a reply are retriable; a reply that was read is sorted by its verdict, in which an
// earlier execution counts as a settled request and not as an error.
StepResult<std::uint32_t> bundle_simulation(const RoadContext& road, const ProcessingInputs& inputs,
                                            std::span<const solana::VersionedTransaction> simulation_bundle,
                                            RoadText<std::string_view> terminal_text) {
    // An earlier execution of the request landed: nothing here failed.
    const auto carried_out = [&](const auto& verdict) -> std::optional<std::string> {
        const auto* done = std::get_if<clients::BundleSimulationVerdict::AlreadyCarriedOut>(&verdict.value);
        if (done == nullptr) return std::nullopt;
        return done->text;
    };
    auto reply = inputs.sending.simulate_jito_bundle(clients::build_base64_encoded_transactions(simulation_bundle));
    if (!reply) {
        auto message = fmt::format("Jito bundle simulation failed: {}", reply.error().message);
        spdlog::error("{}", message);
        // The client's error code is deliberately left out of the decision: a simulation that
        // could not be run says nothing about the request itself.
        return end_retriable(std::move(message));
    }
    const auto& value = reply->result.value;
    if (!value) {
        std::string message = "Bundle simulation result's value is None";
        spdlog::error("{}", message);
        return end_retriable(std::move(message));
    }
    // The reply's texts go into an ERROR line, the retriable text and a checkpoint event: each is
    // quoted in part only, as a block engine's reply can be megabytes long.
    auto simulation = rpc_response::read_jito_bundle_simulation_response(*value);
    if (!simulation) {
        auto message = fmt::format("Failed to deserialize bundle simulation response: {}, value: {}",
                                   simulation.error().message, platform::excerpt(value->dump()));
        spdlog::error("{}", message);
        return end_retriable(std::move(message));
    }
    const auto verdict = clients::classify_bundle_simulation(*simulation, simulation_bundle);
    const auto* failure = verdict.failure();
    if (failure == nullptr) {
        // std::get throws on any other alternative, so this line relies on failure() being null
        // for the Clean verdict alone. A new verdict without a failure needs its own branch before
        // it.
        return compute_unit_limit(std::get<clients::BundleSimulationVerdict::Clean>(verdict.value).results);
    }
    // This has to come before the error lines below, or a request that was already carried out
    // would be logged at ERROR as a failed simulation.
    if (auto done = carried_out(verdict)) return end_with(settle_refused_as_carried_out(road, inputs, *done));
    auto message = fmt::format("Jito bundle simulation resulted in error: {}", platform::excerpt(failure->error));
    spdlog::error("{}", message);
    // Only the bank program's own refusal is terminal; a refusal for slippage is retriable here
    // like any other failure.
    if (const auto* terminal = std::get_if<clients::BundleSimulationVerdict::TerminalBankError>(&verdict.value)) {
        spdlog::error("{}", format_road_text(terminal_text, terminal->text));
        // The ending carries the bank error's own text, not the longer message with the quoted
        // reply; that one is only in the log.
        return end_terminal(terminal->text);
    }
    // A transaction over the lock limit is over a limit as one over the packet is: the swap road
    // asks for a route over fewer accounts, the others retry as after any failure.
    if (std::holds_alternative<clients::BundleSimulationVerdict::TooManyAccountLocks>(verdict.value)) {
        // The code is what sets this ending apart from the plain retriable one below; the message
        // has the same form in both.
        return end_retriable(std::move(message), platform::ErrorCode::too_large);
    }
    return end_retriable(std::move(message));
}

// Builds the transaction from its instructions again with the given limit. It returns a plain
// error and no ending, so the road decides whether to give up or try again, and it reports no
// span.
platform::Result<solana::VersionedTransaction> repack(const clients::TransactionCraftingClient& crafting,
                                                      std::vector<solana::Instruction> instructions,
                                                      std::vector<solana::AddressLookupTableAccount> lookup_tables,
                                                      std::uint32_t limit, RoadText<std::string_view> failure_text) {
    auto transaction =
        crafting.pack_transaction_with_compute_budget(std::move(instructions), limit, std::move(lookup_tables));
    if (!transaction) {
        auto message = format_road_text(failure_text, transaction.error().message);
        spdlog::error("{}", message);
        // The code stays the cause's: a swap waits out a node that did not answer before its next
        // attempt.
        return platform::fail(std::move(message), transaction.error().code);
    }
    return std::move(*transaction);
}

StepResult<solana::VersionedTransaction> tip_step(const clients::TransactionCraftingClient& crafting) {
    auto tip = crafting.craft_jito_tip_transaction();
    if (!tip) {
        auto message = platform::due_to("Failed to craft jito tip transaction", tip.error().message);
        spdlog::error("{}", message);
        // Here the code of the cause decides whether the call can be retried. The failure is
        // logged but no span is reported, as ReportedStep has no step for the tip.
        return end_by_code(tip.error(), std::move(message));
    }
    return std::move(*tip);
}

// The order is part of the contract, since a Jito bundle runs its transactions one after another:
// the road's own buffers, the proof buffers, the root update that needs them, the main
// transaction, then the tip. With a null `tip` the main transaction is last, which is where
// compute_unit_limit looks. The inputs are copied, so the same parts can serve for a simulation
// bundle and a landing bundle.
std::vector<solana::VersionedTransaction> assemble_bundle(std::span<const solana::VersionedTransaction> a,
                                                          const UpdateTransactions& update,
                                                          const solana::VersionedTransaction& main,
                                                          const solana::VersionedTransaction* tip) {
    std::vector<solana::VersionedTransaction> bundle;
    bundle.reserve(a.size() + update.proof_buffers.size() + update.update_root.size() + 2);
    bundle.insert(bundle.end(), a.begin(), a.end());
    bundle.insert(bundle.end(), update.proof_buffers.begin(), update.proof_buffers.end());
    bundle.insert(bundle.end(), update.update_root.begin(), update.update_root.end());
    bundle.push_back(main);
    if (tip) bundle.push_back(*tip);
    return bundle;
}

// ---- landing -----------------------------------------------------------------------------------

common::shared_struct::PollerMessage completion_message(const TransactionExecutionRequest& request,
                                                        const solana::VersionedTransaction& main) {
    // The first signature of a Solana transaction is its id. It is known once the transaction is
    // signed, so the message can be made before sending; an unsigned one gives an empty hash.
    return completion_message(request, main.signatures.empty() ? std::string() : main.signatures.front().to_base58());
}

common::shared_struct::PollerMessage completion_message(const TransactionExecutionRequest& request,
                                                        std::string signature) {
    common::shared_struct::PollerMessage message;
    message.transaction_hash = std::move(signature);
    message.halvora_transaction_hash = request.halvora_tx_hash;
    message.type = request.type;
    message.request_account_address = request.request_account_address;
    message.request_account_data = request.request_account_data;
    // The message starts with a fresh retry count, while the absolute start time is taken over
    // from the request and not set to now.
    message.retry_count = 0;
    message.absolute_start_time_ms = request.absolute_start_time_ms;
    return message;
}

// The broker's confirmation is not awaited, so only a failure seen by the publish call itself gets
// logged. The caller is told nothing and goes on as after a success.
void publish_completion(const common::clients::MessagePublisher& publisher,
                        const common::shared_struct::PollerMessage& completion,
                        RoadText<std::string_view> failure_text) {
    const auto body = common::shared_struct::write_json(completion);
    if (auto published = publisher.publish(clients::kCompletionRoutingKey, platform::as_bytes(body),
                                           common::clients::Confirmation::not_awaited);
        !published) {
        spdlog::error("{}", format_road_text(failure_text, published.error().message));
    }
}

// Sends the bundle and sorts what came of it into one LandingEnd. `completion` must belong to the
// main transaction of this very bundle, as its hash is recorded as the announced signature.
LandingEnd landing(RoadContext& road, const ProcessingInputs& inputs,
                   std::vector<solana::VersionedTransaction> landing_bundle,
                   const common::shared_struct::PollerMessage& completion, const RoadTexts& texts) {
    // From here the step start time is that of the send, so crafting and simulation do not count
    // into the send's spans.
    road.retake_start_time();
    auto attributes = road.attributes();
    // The span copies what it needs from `attributes`, which is moved into the send below; the two
    // must stay in this order.
    auto send_span = road.step_span(EventName::SendTransaction, std::nullopt, attributes);
    // Recorded before the send, so that the signature is on the list even when the send returns an
    // error and it is unclear whether the bundle arrived. The list is optional and may be null.
    if (inputs.announced_signatures) inputs.announced_signatures->push_back(completion.transaction_hash);
    auto result = inputs.sending.send_solana_tx_with_jito_only(std::move(landing_bundle), std::move(send_span),
                                                        std::move(attributes), completion);
    if (!result) {
        auto message = format_road_text(texts.landing_error, result.error().message);
        spdlog::error("{}", message);
        if (texts.send_step) road.report_failure(*texts.send_step, message);
        // The code is kept for a road that reads the LandingEnd itself, for example to choose how
        // to start another attempt; settle_landing does not pass it on.
        return LandingEnd{LandingEnd::Failed{std::move(message), result.error().code}};
    }
    using Outcome = clients::BundleLandingOutcome;
    if (const auto* landed = std::get_if<Outcome::Landed>(&result->value)) {
        auto signature = landed->signature.to_base58();
        // The signature is only read here and moved into the end afterwards, so the report has to
        // come first.
        report_landed(road, LandingReport{texts.landed, texts.send_step}, signature);
        return LandingEnd{LandingEnd::Landed{std::move(signature)}};
    }
    if (const auto* done = std::get_if<Outcome::AlreadyCarriedOut>(&result->value)) {
        // The refusal shows that an earlier execution went through, so the result is settled at
        // once and passed through settle_landing untouched.
        return LandingEnd{LandingEnd::Settled{settle_refused_as_carried_out(road, inputs, done->text)}};
    }
    if (const auto* bank_error = std::get_if<Outcome::TerminalBankError>(&result->value)) {
        spdlog::error("{}", format_road_text(texts.terminal_landing, bank_error->text));
        // The terminal text is logged, but no failed span is reported on this way, unlike for an
        // error of the send.
        return LandingEnd{LandingEnd::TerminalBankError{bank_error->text}};
    }
    // The aggregator refused the swap for slippage: the bundle did not land.
    return LandingEnd{LandingEnd::NotLanded{}};
}

// Turns the end of a landing into the result of the call. A landed bundle and a terminal bank
// error are both outcomes; a bundle that did not land and a failed send are errors with the code
// internal, whatever code the send had.
ProcessResult settle_landing(LandingEnd end, const RoadTexts& texts) {
    struct Settle {
        const RoadTexts& texts;
        ProcessResult operator()(LandingEnd::Landed& landed) const {
            return ExecutionOutcome::success(std::move(landed.signature));
        }
        ProcessResult operator()(LandingEnd::NotLanded&) const {
            return std::unexpected(platform::Error(std::string(texts.not_landed), platform::ErrorCode::internal));
        }
        ProcessResult operator()(LandingEnd::TerminalBankError& bank_error) const {
            return ExecutionOutcome::terminal(std::move(bank_error.text));
        }
        ProcessResult operator()(LandingEnd::Failed& failed) const {
            return std::unexpected(platform::Error(std::move(failed.message), platform::ErrorCode::internal));
        }
        ProcessResult operator()(LandingEnd::Settled& settled) const { return std::move(settled.result); }
    };
    // `end` is taken by value and visited as an lvalue, so the handlers may move texts and results
    // out of it. A new kind of end without a handler does not compile.
    return std::visit(Settle{texts}, end.value);
}

}  // namespace quillon::processor
