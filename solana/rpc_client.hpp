#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"
#include "solana/transaction_error.hpp"

namespace solana {

enum class Commitment { processed, confirmed, finalized };

std::string_view to_string(Commitment commitment);

// An account as the chain holds it.
struct Account {
    std::uint64_t lamports = 0;
    platform::Bytes data;
    Pubkey owner;
    bool executable = false;
    std::uint64_t rent_epoch = 0;

    bool operator==(const Account&) const = default;
};

struct LatestBlockhash {
    Hash blockhash;
    std::uint64_t last_valid_block_height = 0;
    // The slot of the reply's context: the slot the node had reached when it answered (0 when
    // the context names none).
    std::uint64_t context_slot = 0;
};

// The configuration object of simulateTransaction (encoding base64, no accounts returned).
// Every key is written, absent values as null.
struct SimulateTransactionConfig {
    bool sig_verify = false;
    bool replace_recent_blockhash = false;
    std::optional<Commitment> commitment;
    bool inner_instructions = false;
    std::optional<std::uint64_t> min_context_slot;
};

struct SimulateTransactionResult {
    std::optional<TransactionError> err;
    std::optional<std::vector<std::string>> logs;
    std::optional<std::uint64_t> units_consumed;
    nlohmann::json value;  // the whole reply value, for the fields not read above
};

// The options object of sendTransaction: all five keys are written, absent values as null.
struct SendTransactionConfig {
    bool skip_preflight = false;
    std::optional<Commitment> preflight_commitment;
    std::optional<std::uint64_t> max_retries;
    std::optional<std::uint64_t> min_context_slot;
};

struct SignatureStatus {
    std::uint64_t slot = 0;
    std::optional<std::uint64_t> confirmations;  // none once rooted
    std::optional<TransactionError> err;
    std::optional<std::string> confirmation_status;  // "processed", "confirmed" or "finalized"

    // Whether the status has reached `commitment`. Nodes that leave confirmationStatus out are
    // judged by their confirmation count (none = rooted, more than 1 = confirmed).
    bool satisfies_commitment(Commitment commitment) const;
};

// One entry of getSignaturesForAddress.
struct AddressSignature {
    Signature signature;
    std::uint64_t slot = 0;
    std::optional<TransactionError> err;  // none: the transaction succeeded
};

// A Solana JSON-RPC 2.0 client over one endpoint. Every call is one HTTP POST with the client's
// time-out. Failures are errors with a readable text: the HTTP client's text and code for transport
// failures (URLs redacted), "RPC response error {code}: {message}" for a JSON-RPC error reply and
// "HTTP status ..." for a failure status (both unavailable: the node did not serve the call), and a
// description of the fault for replies that cannot be read (undecodable_reply). Copies share the HTTP
// connection pool; a client is safe to use from many threads.
class RpcClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    explicit RpcClient(std::string url, Commitment commitment = Commitment::finalized,
                       std::chrono::milliseconds timeout = kDefaultTimeout, platform::HttpClient http = {});

    const std::string& url() const { return url_; }
    Commitment commitment() const { return commitment_; }

    // Any method: returns the reply's `result` member. `cancel` abandons the call under way (it
    // then fails with the HTTP client's "request cancelled").
    platform::Result<nlohmann::json> call(std::string_view method, nlohmann::ordered_json params,
                                          std::stop_token cancel = {}) const;

    // getAccountInfo; none when the account does not exist. Data is requested as "base64+zstd"
    // and decompressed (at most 10 MiB). Without a commitment the client's default is used.
    platform::Result<std::optional<Account>> get_account_info(const Pubkey& address,
                                                              std::optional<Commitment> commitment = {}) const;

    platform::Result<LatestBlockhash> get_latest_blockhash(std::optional<Commitment> commitment = {},
                                                           std::stop_token cancel = {}) const;

    // The transaction goes as base64 of its wire form.
    platform::Result<SimulateTransactionResult> simulate_transaction(const VersionedTransaction& transaction,
                                                                     const SimulateTransactionConfig& config) const;

    // One entry per signature, none for a signature the node does not know.
    platform::Result<std::vector<std::optional<SignatureStatus>>> get_signature_statuses(
        std::span<const Signature> signatures) const;
    // The same, searching the node's whole history beyond its recent status cache.
    platform::Result<std::vector<std::optional<SignatureStatus>>> get_signature_statuses_with_history(
        std::span<const Signature> signatures) const;

    // getSignaturesForAddress: the signatures of transactions that touched `address`, newest
    // first, at most `limit` of them.
    platform::Result<std::vector<AddressSignature>> get_signatures_for_address(const Pubkey& address,
                                                                               std::size_t limit) const;

    // Returns the signature the node reports, which must be the transaction's first signature.
    platform::Result<Signature> send_transaction(const VersionedTransaction& transaction,
                                                 const SendTransactionConfig& config) const;

private:
    platform::Result<std::vector<std::optional<SignatureStatus>>> read_signature_statuses(
        platform::Result<nlohmann::json> result) const;

    std::string url_;
    Commitment commitment_;
    std::chrono::milliseconds timeout_;
    platform::HttpClient http_;
    std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
};

// The `data` member of an account in a reply: [text, encoding] with the encoding "base64",
// "base64+zstd" (decompressed with the 10 MiB cap) or "base58".
platform::Result<platform::Bytes> decode_account_data(const nlohmann::json& data);

// The `result` of one JSON-RPC reply, or the error the reply stands for: a transport-level
// status, a JSON-RPC error object, or a body that is not a readable JSON-RPC object.
platform::Result<nlohmann::json> read_rpc_reply(std::string_view method, const platform::HttpResponse& response);

}  // namespace solana
