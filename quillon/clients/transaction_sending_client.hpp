#pragma once

// The service's only way of putting signed transactions on chain: Jito bundles (simulation,
// submission to every block engine, status polling), signature confirmation, and the fan-out of
// one transaction through several RPC nodes. Copies are cheap and share the HTTP pool, the
// latest-blockhash holder, the publisher's broker pool and the background tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clients/message_publisher.hpp"
#include "common/shared_struct.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/time_source.hpp"
#include "platform/worker_pool.hpp"
#include "quillon/chain.hpp"
#include "quillon/checkpoint_events_channel.hpp"
#include "quillon/clients/latest_blockhash_holder.hpp"
#include "quillon/clients/bundle_simulation_verdict.hpp"
#include "quillon/clients/bundle_status_poller.hpp"
#include "quillon/clients/jito_request_pacer.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/models/rpc_response.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"

namespace quillon::clients {

// The tip a bundle pays: the lamports of its last transaction when that is one system transfer (the
// tip transaction the roads append), else 0.
std::uint64_t bundle_tip_lamports(std::span<const solana::VersionedTransaction> bundle);


using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using platform::TaskGroup;
using platform::TaskHandle;
using common::shared_structs::checkpoint_event_struct::MinimalIntentEngineEventAttributes;

// Where the completion message of a bundle goes once its simulation was clean; copies of the
// client share it.
using PollerPublisher = std::shared_ptr<const common::clients::MessagePublisher>;

// Completion messages are routed by the Solana chain's identifier in the network.
inline constexpr std::string_view kCompletionRoutingKey = kChainIdText;

inline constexpr std::string_view kExplorerTransactionUrl = "https://explorer.solana.com/tx/";

// Waits, limits and counts of the sending paths. The defaults are the service's; tests shorten
// them.
struct SendingTimings {
    // Each block engine gets this long for a whole bundle submission.
    std::chrono::milliseconds jito_submission_limit{2000};
    // Bundle simulation and status requests: bounded so that a silent endpoint cannot hold a
    // request's task for ever.
    std::chrono::milliseconds jito_request_limit{30000};
    // Each bundle's budget of status checks, one per tick of the process's status poller.
    std::uint32_t bundle_status_checks = 20;
    std::chrono::milliseconds bundle_status_pause{500};
    std::chrono::milliseconds confirmation_limit{5000};
    std::chrono::milliseconds confirmation_pause{100};
    std::uint32_t send_attempts = 11;  // per fan-out endpoint: 1 + 10 retries
    std::chrono::milliseconds send_pause{100};
};

// How a Jito-only landing ended, short of an error.
struct BundleLandingOutcome {
    // The bundle landed and the main transaction's signature reached "confirmed".
    struct Landed {
        solana::Signature signature;
        bool operator==(const Landed&) const = default;
    };
    // The aggregator's program refused the swap for slippage; the swap road widens its cap.
    struct AggregatorSlippageExceeded {
        bool operator==(const AggregatorSlippageExceeded&) const = default;
    };
    // The bank program refused the request with one of its own error codes: it never will pass.
    struct TerminalBankError {
        std::string text;
        bool operator==(const TerminalBankError&) const = default;
    };

    // The bank program refused the request as carried out already (UniqueRequestAlreadyExists):
    // an earlier execution landed; the caller finds it.
    struct AlreadyCarriedOut {
        std::string text;
        bool operator==(const AlreadyCarriedOut&) const = default;
    };

    std::variant<Landed, AggregatorSlippageExceeded, TerminalBankError, AlreadyCarriedOut> value;

    bool operator==(const BundleLandingOutcome&) const = default;
};

// Standard base64 / base58 of each transaction's wire form, in order.
std::vector<std::string> build_base64_encoded_transactions(std::span<const solana::VersionedTransaction> transactions);
std::vector<std::string> build_base58_encoded_transactions(std::span<const solana::VersionedTransaction> transactions);

// JSON-RPC bodies of the bundle calls, compact, keys in the order the block engine documents.
std::string simulate_bundle_body(std::span<const std::string> base64_transactions);
std::string send_bundle_body(std::span<const std::string> base58_transactions);
// "{jito_url}{path}?uuid={api_key}": the entry is used as configured, the key percent-encoded.
std::string jito_bundle_url(std::string_view jito_url, std::string_view path, std::string_view api_key);

struct TransactionSendingClientOptions {
    // The list settings as split (pieces as written).
    std::vector<std::string> jito_rpcs;
    std::vector<std::string> tx_rpcs;
    LookupTableAddresses lookup_tables;
    std::string jito_api_key;
    // Shared state; a new one of each when none is given.
    std::shared_ptr<LatestBlockhashHolder> latest_blockhash;
    std::shared_ptr<TaskGroup> tasks;
    SendingTimings timings;
    // Span times, the confirmation limit and every pause of the sending paths; tests hand a
    // virtual one.
    platform::TimeSource time{};
    platform::HttpClient http{};
    // The process's turns at each block engine; none: the client's own, unpaced.
    std::shared_ptr<JitoPacing> pacing{};
    // The process's bundle status poller, run by its owner; none: the client makes its own and
    // runs it for as long as a copy of the client lives.
    std::shared_ptr<BundleStatusPoller> status_poller{};
};

// The status poller for the clients built from `options`: the first engine, the key, the
// checks, pause and request limit of its timings, its HTTP client, time source and pacing.
std::shared_ptr<BundleStatusPoller> make_bundle_status_poller(const TransactionSendingClientOptions& options);

class TransactionSendingClient {
public:
    // Fails with "Jito RPC URLs are empty", "Tx sender RPC URLs are empty" or "Solana address
    // lookup table addresses are empty", in this order, when one list holds no non-empty piece.
    // No network traffic.
    static platform::Result<TransactionSendingClient> create(TransactionSendingClientOptions options,
                                                             SolanaRpcClient rpc,
                                                             CheckpointEventsSender checkpoint_events_tx,
                                                             PollerPublisher poller_publisher);

    // simulateBundle on the main RPC endpoint; the reply's value may be absent. Texts: "Failed to
    // simulate jito bundled transactions due to: {}" when no reply arrives, "error decoding
    // response body due to: {}" when it is no JSON-RPC success reply (whatever its status).
    platform::Result<models::rpc_response::BundleSimulationReply> simulate_jito_bundle(
        const std::vector<std::string>& encoded_transactions) const;

    // Submits the bundle to every block engine at once, then waits while the status poller asks
    // the first engine about the first returned bundle id, until it reports the bundle or the
    // bundle's checks are used up. Reports the two steps as checkpoint spans under the parent of
    // `step_payload`, which must be present.
    platform::Status build_and_send_jito_bundle(std::vector<solana::VersionedTransaction> transactions,
                                                GenericOtelEventPayload step_payload,
                                                MinimalIntentEngineEventAttributes attributes) const;

    // Waits until `signature` is confirmed without error on the main RPC endpoint.
    platform::Status get_transaction_signature_status(const solana::Signature& signature) const;

    // Sends `transaction` through every transaction RPC endpoint while waiting for its first
    // signature to be confirmed; the confirmation alone decides. The sends are stopped when the
    // wait ends either way. Reports one checkpoint span carrying the signature.
    platform::Result<solana::Signature> send_solana_tx_with_verification(
        const solana::VersionedTransaction& transaction, GenericOtelEventPayload step_payload,
        MinimalIntentEngineEventAttributes attributes) const;

    // One endpoint's sends on a thread of its own: up to `send_attempts` attempts, `send_pause`
    // apart, each requiring the node to echo the transaction's first signature. Cancelling the
    // handle (or dropping its last copy) stops it before its next attempt.
    TaskHandle<solana::Signature> send_solana_transaction_with_retry(std::string url,
                                                                     solana::VersionedTransaction transaction,
                                                                     std::uint64_t min_context_slot) const;

    // Lands the bundle: simulates it, publishes `poller_message` after a clean simulation,
    // submits it and confirms the signature named by `poller_message.transaction_hash` (the
    // main transaction's). A failed simulation gives AggregatorSlippageExceeded or
    // TerminalBankError or AlreadyCarriedOut where it says so, an error otherwise; nothing is
    // published then.
    platform::Result<BundleLandingOutcome> send_solana_tx_with_jito_only(
        std::vector<solana::VersionedTransaction> transactions, GenericOtelEventPayload step_payload,
        MinimalIntentEngineEventAttributes attributes, const common::shared_struct::PollerMessage& poller_message) const;

    // The transaction RPC endpoints of the fan-out, pieces as configured.
    const std::vector<std::string>& tx_rpc_urls() const { return tx_rpc_urls_; }
    const std::vector<std::string>& jito_urls() const { return jito_urls_; }
    const std::string& jito_api_key() const { return jito_api_key_; }
    // The latest blockhash and its height, as the blockhash poller last stored them.
    const LatestBlockhashHolder& latest_blockhash() const { return *latest_blockhash_; }
    const CheckpointEventsSender& checkpoint_events_sender() const { return checkpoint_events_tx_; }

private:
    TransactionSendingClient(TransactionSendingClientOptions options, SolanaRpcClient rpc,
                             CheckpointEventsSender checkpoint_events_tx, PollerPublisher poller_publisher);

    SolanaRpcClient rpc_;
    std::vector<std::string> tx_rpc_urls_;
    std::vector<std::string> jito_urls_;
    std::string jito_api_key_;
    PollerPublisher poller_publisher_;
    platform::HttpClient http_client_;
    std::shared_ptr<LatestBlockhashHolder> latest_blockhash_;
    CheckpointEventsSender checkpoint_events_tx_;
    SendingTimings timings_;
    platform::TimeSource time_;

    // The bundle simulation judged: none when clean, an outcome that ends the landing, or an
    // error. Sends the "Simulate Jito bundle" span where the landing reports one.
    platform::Result<std::optional<BundleLandingOutcome>> check_bundle_simulation(
        std::span<const solana::VersionedTransaction> transactions, const std::vector<std::string>& encoded,
        const std::string& parent_span_id, const MinimalIntentEngineEventAttributes& attributes) const;

    std::vector<std::optional<std::string>> submit_bundle_to_every_engine(const std::string& body) const;
    platform::Status poll_bundle_status(const std::string& bundle_id, const std::string& parent_span_id,
                                        const MinimalIntentEngineEventAttributes& attributes) const;
    TaskHandle<void> start_fan_out(const solana::VersionedTransaction& transaction,
                                   std::uint64_t min_context_slot) const;
    void send_step(const std::string& parent_span_id, std::int64_t started_at_ms, std::string_view name,
                   std::optional<std::string> error, const MinimalIntentEngineEventAttributes& attributes) const;

    // Fan-outs that outlive the call that started them until they stop; joined when the last
    // copy of the client goes.
    std::shared_ptr<TaskGroup> tasks_;
    // The threads the bundle submissions run on beside their callers, kept from one landing to the
    // next; joined when the last copy of the client goes.
    std::shared_ptr<platform::WorkerPool> submission_threads_;
    std::shared_ptr<JitoPacing> pacing_;
    std::shared_ptr<BundleStatusPoller> status_poller_;
    // The loop of a status poller the client made itself; stopped when the last copy goes.
    TaskHandle<void> own_status_poller_loop_;
};

}  // namespace quillon::clients
