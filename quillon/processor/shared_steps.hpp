#pragma once

// The steps the withdrawal, claim and swap roads share on the way to a landed Jito bundle: the
// request's aggregated signature, the merkle-root update when the chain's epoch is behind the
// signature's, the warnings of the buffer simulations, the bundle limit, the bundle simulation
// that sizes the main transaction's compute budget, the re-pack, the tip and the landing. Each
// road puts them in its own order and passes its own texts.
//
// Bundles hold, in execution order: A (the road's buffer transactions), B (merkle-proof buffer
// transactions of a merkle-root update), C (the update-root transaction), the main transaction
// and, except in the claim and swap simulations, the tip.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clients/message_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/shared_struct.hpp"
#include "common/shared_structs/bls_signature_struct.hpp"
#include "platform/error.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/models/rpc_response.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "quillon/processor/processing_inputs.hpp"
#include "quillon/processor/road_context.hpp"
#include "quillon/processor/road_text.hpp"
#include "solana/instruction.hpp"
#include "solana/message.hpp"
#include "solana/transaction.hpp"

namespace quillon::processor {

using common::clients::MerkleRootSignatureArguments;
using common::clients::SignatureArguments;

// Texts by road; {} is the value named where the text is used.
struct RoadTexts {
    // WARN per buffer transaction whose own simulation met a bank error; {} the error's name.
    RoadText<std::string_view> buffer_warning;
    // Retriable failure; {} the bundle's size with the main transaction and the tip.
    RoadText<std::size_t> bundle_limit;
    // ERROR before a terminal outcome of the bundle simulation; {} the bank error text.
    RoadText<std::string_view> terminal_simulation;
    // Retriable failure of the re-pack; {} the packing error.
    RoadText<std::string_view> repack_failure;
    // INFO after a landing; {} the signature.
    RoadText<std::string_view> landed;
    // Retriable failure of a bundle that did not land (the swap starts a new attempt instead).
    std::string_view not_landed;
    // ERROR before a terminal outcome of the landing; {} the bank error text.
    RoadText<std::string_view> terminal_landing;
    // ERROR and retriable failure of a failed landing; {} the hand-over's error.
    RoadText<std::string_view> landing_error;
    // The road's "Send transaction" spans after the hand-over; none for the claim.
    std::optional<ReportedStep> send_step;
    // Whether the merkle-root fetch reports "Get merkle root" spans.
    bool merkle_root_spans = false;
};

extern const RoadTexts kWithdrawalTexts;
extern const RoadTexts kClaimTexts;
extern const RoadTexts kSwapTexts;

// Floor of the re-packed main transaction's compute-unit limit.
inline constexpr std::uint32_t kMinimumComputeUnitLimit = 1400000;
// Jito's bundle size, and how many buffer and update transactions leave room for the main
// transaction and the tip.
inline constexpr std::size_t kJitoBundleLimit = 5;
inline constexpr std::size_t kMaxBufferAndUpdateTransactions = kJitoBundleLimit - 2;

// ---- signature and merkle root --------------------------------------------------------------------

// Asks for the request's aggregated signature with `query` and decodes the reply. A failed request
// is terminal (failed "Get BLS signature" span); an undecodable reply is retriable with the
// decoder's text, without log line or span. The road takes the step start time before, where it
// has a retake point.
StepResult<SignatureArguments> signature_step(const RoadContext& road,
                                              const common::clients::HalvoraStrategyServicesHelper& signature_service,
                                              const common::shared_structs::bls_signature_struct::SignatureQueryParam& query);

// True when the bank's merkle-root epoch differs from the signature's. A failed chain read counts
// as epoch 0. Reports no span.
bool merkle_root_update_needed(const clients::SolanaRpcClient& rpc, std::uint64_t signature_epoch);

// The signed new merkle root. A failed request is terminal; a reply whose values do not decode
// is retriable with the decoder's text, logged at ERROR. "Get merkle root" spans where the road
// reports them.
StepResult<MerkleRootSignatureArguments> merkle_root_fetch(
    const RoadContext& road, const common::clients::HalvoraStrategyServicesHelper& signature_service,
    bool report_spans);

// The epoch comparison, then the merkle-root fetch when the chain's epoch differs from the
// signature's: the new merkle root, or none when the epochs are equal.
StepResult<std::optional<MerkleRootSignatureArguments>> merkle_root_when_behind(
    const RoadContext& road, const clients::SolanaRpcClient& rpc,
    const common::clients::HalvoraStrategyServicesHelper& signature_service, std::uint64_t signature_epoch,
    bool report_spans);

struct UpdateTransactions {
    std::vector<solana::VersionedTransaction> proof_buffers;  // B
    std::vector<solana::VersionedTransaction> update_root;    // C: the one update-root transaction
};

// B, then C, from the merkle-root arguments. Either crafting's failure is retriable, a proof buffer
// over the packet too: the proof is the epoch's, and a later epoch's may fit.
StepResult<UpdateTransactions> update_transactions(const clients::TransactionCraftingClient& crafting,
                                                   const MerkleRootSignatureArguments& merkle_root);

// B and C of the new merkle root when there is one; both empty otherwise.
StepResult<UpdateTransactions> update_transactions(const clients::TransactionCraftingClient& crafting,
                                                   const std::optional<MerkleRootSignatureArguments>& merkle_root);

// ---- bundle ------------------------------------------------------------------------------------

// Logs the road's WARN for each buffer transaction whose own simulation met a bank error, and
// gives the transactions in order. Never fails.
std::vector<solana::VersionedTransaction> buffer_simulation_warnings(std::vector<clients::RepackResult> buffers,
                                                                     RoadText<std::string_view> warning_text);

// The road's limit text when more than three buffer and update transactions would leave no room
// for the main transaction and the tip; none otherwise. Logged by the caller where its road logs it.
std::optional<std::string> bundle_limit_failure(std::size_t a, std::size_t b, std::size_t c,
                                                RoadText<std::size_t> limit_text);

// The compute-unit limit after a clean bundle simulation: 1.2 times the units of the last
// simulated transaction, saturating at the 32-bit maximum, and never below 1,400,000.
std::uint32_t compute_unit_limit(std::span<const models::rpc_response::TransactionResult> results);

// Simulates `simulation_bundle` and gives the compute-unit limit. A terminal bank-program error
// ends the call terminal with the bank error text alone; the bank program's refusal of a request
// carried out already ends it settled as landed (carried_out.hpp); every other failure is
// retriable, with the code too_large when the runtime refused a transaction for locking too many
// accounts.
StepResult<std::uint32_t> bundle_simulation(const RoadContext& road, const ProcessingInputs& inputs,
                                            std::span<const solana::VersionedTransaction> simulation_bundle,
                                            RoadText<std::string_view> terminal_text);

// The main transaction packed again behind a compute-unit-limit instruction (no unit price). A
// failure is logged with the road's text and returned with it, under the cause's code.
platform::Result<solana::VersionedTransaction> repack(const clients::TransactionCraftingClient& crafting,
                                                      std::vector<solana::Instruction> instructions,
                                                      std::vector<solana::AddressLookupTableAccount> lookup_tables,
                                                      std::uint32_t compute_unit_limit,
                                                      RoadText<std::string_view> failure_text);

// The Jito tip transfer; a failure is terminal.
StepResult<solana::VersionedTransaction> tip_step(const clients::TransactionCraftingClient& crafting);

// A, B, C, the main transaction and, when present, the tip, in this order.
std::vector<solana::VersionedTransaction> assemble_bundle(std::span<const solana::VersionedTransaction> a,
                                                          const UpdateTransactions& update,
                                                          const solana::VersionedTransaction& main,
                                                          const solana::VersionedTransaction* tip);

// ---- landing -----------------------------------------------------------------------------------

// How a landing hand-over ended, after its log line and the road's spans.
struct LandingEnd {
    struct Landed {
        std::string signature;
    };
    struct NotLanded {};
    struct TerminalBankError {
        std::string text;
    };
    struct Failed {
        std::string message;
        platform::ErrorCode code = platform::ErrorCode::internal;
    };
    // The chain refused the request as carried out already: the call ends with this result.
    struct Settled {
        ProcessResult result;
    };
    std::variant<Landed, NotLanded, TerminalBankError, Failed, Settled> value;
};

// The completion message of a road's main transaction: its first signature, the request's
// fields, retry count 0.
common::shared_struct::PollerMessage completion_message(const TransactionExecutionRequest& request,
                                                        const solana::VersionedTransaction& main);
// The same, naming `signature`.
common::shared_struct::PollerMessage completion_message(const TransactionExecutionRequest& request,
                                                        std::string signature);

// Publishes a road's completion message on the completion exchange (routing key "900"). A
// failure is logged with `failure_text` ({} the publisher's error) and changes nothing else: the
// road goes on to its send.
void publish_completion(const common::clients::MessagePublisher& publisher,
                        const common::shared_struct::PollerMessage& completion,
                        RoadText<std::string_view> failure_text);

// Takes the step start time, builds the "Send transaction" span handed over with the bundle, and
// hands the bundle to the sending client, noting the completion message's signature among the
// announced ones. Logs and reports the result as the road's texts say.
LandingEnd landing(RoadContext& road, const ProcessingInputs& inputs,
                   std::vector<solana::VersionedTransaction> landing_bundle,
                   const common::shared_struct::PollerMessage& completion, const RoadTexts& texts);

// The outcome of a landing in a road without attempts (withdrawal, claim).
ProcessResult settle_landing(LandingEnd end, const RoadTexts& texts);

}  // namespace quillon::processor
