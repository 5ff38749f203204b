#pragma once

// Checkpoint events: span-like records of each step of the work on a request, written as one
// JSON message each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/transaction_execution_struct.hpp"
#include "platform/json.hpp"

namespace common::shared_structs::checkpoint_event_struct {

// Which kind of producer emitted a span. This service only ever writes IntentEngine; the other
// two stand for other producers of checkpoint events in the network.
enum class EventPayloadPublishingSource : std::uint8_t { IntentEngine = 0, OtherProducer1 = 1, OtherProducer2 = 2 };

std::string_view to_json_text(EventPayloadPublishingSource source);

// A span's intent is the kind of the request it reports on.
using EventIntent = transaction_execution_struct::TransactionExecutionRequestType;

// "swap", "withdrawal", ...: used inside span identities.
std::string_view display(EventIntent intent);
// "Swap", "Withdrawal", ...: used in attributes.
std::string_view to_json_text(EventIntent intent);

// The services of the network, which fill `done_by`. This service is QuillonService
// ("quillon-service"); it never writes the others.
enum class MicroserviceName : std::uint8_t {
    OtherService0 = 0,
    OtherService1 = 1,
    OtherService2 = 2,
    OtherService3 = 3,
    QuillonService = 4,
    OtherService5 = 5,
    OtherService6 = 6,
    OtherService7 = 7,
    OtherService8 = 8,
    OtherService9 = 9,
    OtherService10 = 10,
};

std::string_view display(MicroserviceName name);

// The fixed step names; only their texts are ever written.
enum class EventName : std::uint8_t {
    ExecuteSwapOnExternalChain = 0,
    ExecuteWithdrawalOnExternalChain,
    ExecuteInvalidationOnExternalChain,
    WithdrawalRequested,
    SendWithdrawalRequestToHalvora,
    SendSwapRequestToHalvora,
    SendClaimRequestToQueue,
    ClaimValidation,
    SwapRequested,
    ClaimRequested,
    GetQuote,
    GetBlsSignature,
    GetMerkleRoot,
    CraftInitiateDeferredRequestTransaction,
    CraftWithdrawalTransaction,
    CraftInvalidateRequestTransaction,
    CraftCreateOrAppendMerkleProofHashesBufferTransaction,
    CraftSwapTransaction,
    SendTransaction,
    SimulateJitoBundle,
    FannedOutJitoBundleSubmission,
    FannedOutSolanaTransactionSubmission,
    JitoBundleIdSubmissionVerification,
    SendHalvoraTransaction,
    GetHalvoraPdaAccountData,
    GetHalvoraMintAccountData,
    SendWithdrawalJob,
    CheckAndCompleteRequest,
    CheckTransactionStatus,
    FillCompleteData,
    SendCompleteDataToHalvora,
    RequeuePollerMessage,
    DeserializingRequestAccountData,
    VerifyIfTokenHasTransferTaxExtension,
    GettingTransactionFromExternalChain,
    CheckingTransactionStatusOnExternalChain,
    GetRequestDataFromHalvora,
    DepositSighted,
    SweepRequested,
    SendSweepRequestToQueue,
    ExecuteSweepOnExternalChain,
    CraftSweepTransaction,
    GetLatestHalvoraBlockhash,
    SimulateHalvoraTransaction,
    GetTransactionStatusFromHalvora,
    DepositCompleted,
};

inline constexpr std::size_t kEventNameCount = 46;

std::string_view display(EventName name);

struct MinimalIntentEngineEventAttributes {
    std::string request_account_address;
    EventIntent intent = EventIntent::Swap;
    std::string done_by;
    std::uint32_t employee_id = 0;
    std::optional<std::string> halvora_tx_hash;
    std::optional<std::string> external_chain_tx_hash;
    std::uint32_t external_chain_id = 0;
};

// The seven keys in declaration order, absent values as null. Cannot fail.
platform::json::Value to_json(const MinimalIntentEngineEventAttributes& attributes);

struct GenericOtelEventPayload {
    EventPayloadPublishingSource event_payload_publishing_source = EventPayloadPublishingSource::IntentEngine;
    std::string span_id;
    std::optional<std::string> parent_span_id;
    std::int64_t started_at_ms = 0;
    std::int64_t ended_at_ms = 0;  // 0 while the span is open
    std::string name;
    std::optional<std::string> error;
    bool is_trace_terminating = false;
    std::optional<platform::json::Value> attributes;
};

platform::json::Value to_json(const GenericOtelEventPayload& payload);
// Compact JSON, the nine keys always present in declaration order. Cannot fail.
std::string write_json(const GenericOtelEventPayload& payload);

}  // namespace common::shared_structs::checkpoint_event_struct
