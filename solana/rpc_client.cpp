/*
 * Talks to a Solana node over JSON-RPC and turns its replies into typed values. A typed method
 * builds its positional parameters and hands them to `call`, which posts the request and passes
 * the response to `read_rpc_reply` to separate a refused call from a `result`. The method then
 * picks its fields out of that result with the small readers at the top, which return errors
 * instead of throwing. Failures in this last step are given one common error code, while errors
 * from `call` pass through unchanged.
 */
#include "solana/rpc_client.hpp"

#include "platform/service_metrics.hpp"

#include <fmt/format.h>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "solana/zstd.hpp"

namespace solana {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Readers of reply fields: each checks the JSON type, so a malformed reply is an error value
// and never a thrown exception.
platform::Result<const json*> member(const json& object, std::string_view key) {
    // The pointer returned on success points into `object`, so the tree it came from must outlive
    // every use of it.
    if (!object.is_object()) return platform::fail_internal("expected an object holding \"" + std::string(key) + "\"");
    auto it = object.find(key);
    if (it == object.end()) return platform::fail_internal("missing field \"" + std::string(key) + "\"");
    return &*it;
}

platform::Result<std::uint64_t> as_u64(const json& value, std::string_view what) {
    // A negative or floating-point number is refused, not converted, so -1 can't turn into a huge
    // slot or balance.
    if (!value.is_number_unsigned()) return platform::fail_internal("field \"" + std::string(what) + "\" is not an unsigned integer");
    return value.get<std::uint64_t>();
}

platform::Result<std::uint64_t> u64_member(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    // The first star opens the Result, the second follows the pointer to the JSON value.
    return as_u64(**value, key);
}

platform::Result<std::string> string_member(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return platform::fail_internal("field \"" + std::string(key) + "\" is not a string");
    return (*value)->get<std::string>();
}

// Absent and null both read as none.
const json* optional_member(const json& object, std::string_view key) {
    // A value that is no object also reads as none. A caller that needs an object must check for
    // one itself, or a malformed value will look like one with its fields left out.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// All five fields are required, and the first that is missing or malformed ends the reading, so a
// partly filled account is never returned.
platform::Result<Account> read_account(const json& value) {
    Account account;
    auto lamports = u64_member(value, "lamports");
    if (!lamports) return std::unexpected(lamports.error());
    account.lamports = *lamports;
    auto data = member(value, "data");
    if (!data) return std::unexpected(data.error());
    auto bytes = decode_account_data(**data);
    if (!bytes) return std::unexpected(bytes.error());
    account.data = std::move(*bytes);
    auto owner = string_member(value, "owner");
    if (!owner) return std::unexpected(owner.error());
    auto owner_key = Pubkey::from_base58(*owner);
    if (!owner_key) return platform::fail_due_to("invalid owner", owner_key.error());
    account.owner = *owner_key;
    auto executable = member(value, "executable");
    if (!executable) return std::unexpected(executable.error());
    if (!(*executable)->is_boolean()) return platform::fail_internal("field \"executable\" is not a boolean");
    account.executable = (*executable)->get<bool>();
    auto rent_epoch = u64_member(value, "rentEpoch");
    if (!rent_epoch) return std::unexpected(rent_epoch.error());
    account.rent_epoch = *rent_epoch;
    return account;
}

// Only `slot` is required. A field that is absent or null stays none, but one that is present with
// the wrong type fails the whole status.
platform::Result<SignatureStatus> read_signature_status(const json& value) {
    SignatureStatus status;
    auto slot = u64_member(value, "slot");
    if (!slot) return std::unexpected(slot.error());
    status.slot = *slot;
    // Null has to stay none here and not become 0: satisfies_commitment takes none as rooted and 0
    // as not yet confirmed.
    if (const json* confirmations = optional_member(value, "confirmations")) {
        auto count = as_u64(*confirmations, "confirmations");
        if (!count) return std::unexpected(count.error());
        status.confirmations = *count;
    }
    if (const json* err = optional_member(value, "err")) status.err = TransactionError(*err);
    if (const json* level = optional_member(value, "confirmationStatus")) {
        if (!level->is_string()) return platform::fail_internal("field \"confirmationStatus\" is not a string");
        status.confirmation_status = level->get<std::string>();
    }
    return status;
}

// The `value` of a reply whose result is {"context": ..., "value": ...}.
platform::Result<const json*> context_value(const json& result) {
    // Only the presence of `context` is checked, not its type. get_latest_blockhash relies on this
    // check when it later reads `context` with at(), which throws on a missing key.
    if (auto context = member(result, "context"); !context) return std::unexpected(context.error());
    // The value found may itself be JSON null, which get_account_info takes as a missing account.
    return member(result, "value");
}

ordered_json commitment_or_null(const std::optional<Commitment>& commitment) {
    // The nullptr becomes a JSON null, so the key is still written to the request.
    if (!commitment) return nullptr;
    return to_string(*commitment);
}

ordered_json optional_u64(const std::optional<std::uint64_t>& value) {
    if (!value) return nullptr;
    return *value;
}

// Bodies up to this size become a tree from their strict reading's events; a larger one is let
// go of its events first and parsed again, so that events and tree never take memory at once.
constexpr std::size_t kTreeFromEventsUpTo = 256 * 1024;

// Reads `body` under the strict rules and, when it passes, gives its tree.
platform::Status checked_tree(std::string_view body, json& tree) {
    // A body of exactly 262144 bytes still takes the path below; one byte more is parsed twice.
    if (body.size() > kTreeFromEventsUpTo) {
        // The Document is a temporary that is gone once `checked` is set, which frees its events
        // before the tree is built. Giving it a name in this block would keep both in memory.
        if (auto checked = platform::json::check(platform::json::Document::parse(body)); !checked) return checked;
        // The last argument turns exceptions off: a parse failure gives a discarded value, which
        // is not an object, so read_rpc_reply refuses it.
        tree = json::parse(body, nullptr, false);
        return {};
    }
    const auto document = platform::json::Document::parse(body);
    if (auto checked = platform::json::check(document); !checked) return checked;
    tree = platform::json::plain_tree(document);
    return {};
}

// A reply whose result does not read as the method's answer: whatever the inner failure, the node
// answered with something that is not the answer.
template <class T>
platform::Result<T> reading(std::string_view method, platform::Result<T> read) {
    // Only the inner message is kept. Its code is replaced, because the field readers report
    // `internal`, which would blame this program for what the node sent. Errors from `call` must
    // be returned before this point, or they would lose their own code.
    if (!read) {
        return platform::fail_due_to(fmt::format("Failed to read {} reply", method), read.error().message,
                                     platform::ErrorCode::undecodable_reply);
    }
    return read;
}

}  // namespace

std::string_view to_string(Commitment commitment) {
    switch (commitment) {
        case Commitment::processed: return "processed";
        case Commitment::confirmed: return "confirmed";
        case Commitment::finalized: return "finalized";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "finalized";
}

// A confirmation status, when present, decides alone, and the count is used only without one.
// `err` plays no part, so a transaction that failed on chain can still satisfy a commitment, and
// callers must look at `err` separately.
bool SignatureStatus::satisfies_commitment(Commitment commitment) const {
    switch (commitment) {
        case Commitment::finalized:
            if (confirmation_status) return *confirmation_status == "finalized";
            return !confirmations.has_value();
        case Commitment::confirmed:
            if (confirmation_status) return *confirmation_status == "confirmed" || *confirmation_status == "finalized";
            // Without a status, a count of 1 is not confirmed, 2 is, and none is both confirmed
            // and finalized.
            return !confirmations.has_value() || *confirmations > 1;
        // Having a status at all is enough, since the node has then seen the transaction in a
        // slot.
        case Commitment::processed: return true;
    }
    return false;
}

platform::Result<platform::Bytes> decode_account_data(const json& data) {
    constexpr std::string_view kWhat = "Failed to decode account data";
    // The checks run from left to right, so the elements are indexed only once the array is known
    // to hold two. They also keep get_ref below from throwing on a value that is not text.
    if (!data.is_array() || data.size() != 2 || !data[0].is_string() || !data[1].is_string()) {
        return platform::fail_due_to(kWhat, "expected [data, encoding]", platform::ErrorCode::internal);
    }
    const auto& text = data[0].get_ref<const std::string&>();
    const auto& encoding = data[1].get_ref<const std::string&>();
    // Unknown encodings must stop here, because the choice below sends everything except "base58"
    // through the base64 decoder.
    if (encoding != "base64" && encoding != "base64+zstd" && encoding != "base58") {
        return platform::fail_due_to(kWhat, "unsupported encoding \"" + encoding + "\"", platform::ErrorCode::internal);
    }
    auto bytes = encoding == "base58" ? platform::base58_decode(text) : platform::base64_decode(text);
    if (!bytes) return platform::fail_due_to(kWhat, bytes.error());
    // For "base64+zstd" the bytes are still a compressed frame at this point; for the other two
    // encodings they are the account data itself.
    if (encoding != "base64+zstd") return bytes;
    // The cap bounds the decompressed size, which a small compressed text could otherwise make
    // very large.
    auto plain = zstd_decompress(*bytes, kMaxAccountDataSize);
    if (!plain) return platform::fail_due_to(kWhat, plain.error());
    return plain;
}

// The checks run in a fixed order: unreadable body, JSON-RPC error, HTTP status, missing result. A
// failure status with a readable error object is therefore reported with the node's own message,
// and the bare status is used only when there is nothing better.
platform::Result<json> read_rpc_reply(std::string_view method, const platform::HttpResponse& response) {
    // A node that answers a failure status or a JSON-RPC error ("node is behind", overloaded) did
    // not serve the call: the same call may be served later. A body that is no JSON-RPC object
    // under a success status is a reply that does not read.
    using platform::ErrorCode;
    // The strict reader bounds the nesting and refuses a repeated key, so a hostile reply can
    // neither exhaust the stack of the code that copies and renders it nor smuggle a second
    // "result" past a first one. A body it passes is then taken as a tree.
    json reply(nullptr);
    const auto checked = checked_tree(response.body, reply);
    if (!checked || !reply.is_object()) {
        // A 502 with an HTML page ends here as unavailable, while the same page under a 200 is an
        // undecodable reply.
        if (!response.is_success()) return platform::fail_unavailable("HTTP status " + response.status_text());
        if (!checked) {
            return platform::fail_due_to(fmt::format("Failed to read {} reply: not a JSON-RPC object", method),
                                         checked.error().message, ErrorCode::undecodable_reply);
        }
        return platform::fail_undecodable_reply(fmt::format("Failed to read {} reply: not a JSON-RPC object", method));
    }
    // An `error` that is null counts as no error, so a reply that writes both `"error": null` and
    // a result is read as a success.
    if (const json* error = optional_member(reply, "error")) {
        // When the error has no text message, its whole JSON is quoted instead, so an error that
        // is a plain string or number still leaves a readable trace.
        const std::string message = platform::excerpt(
            error->is_object() && error->contains("message") && (*error)["message"].is_string()
                ? (*error)["message"].get_ref<const std::string&>()
                : error->dump());
        if (!error->is_object() || !error->contains("code")) {
            return platform::fail_unavailable("RPC response error: " + message);
        }
        // The code is dumped as JSON and not read as a number, so a code of another type can't
        // throw here.
        return platform::fail_unavailable(
            fmt::format("RPC response error {}: {}", platform::excerpt((*error)["code"].dump()), message));
    }
    if (!response.is_success()) return platform::fail_unavailable("HTTP status " + response.status_text());
    // Only absence is an error. A `result` of null is passed on, and the calling method decides
    // whether it is an answer.
    auto result = reply.find("result");
    if (result == reply.end()) {
        return platform::fail_undecodable_reply(fmt::format("Failed to read {} reply: no result", method));
    }
    // Moves the subtree out of the local reply, which is about to be destroyed, so a large result
    // is not copied.
    return std::move(*result);
}

// The id counter sits behind a shared pointer, so copies of a client draw from one sequence
// starting at 1 and do not repeat each other's ids. It also keeps the client copyable, which a
// plain atomic member would not.
RpcClient::RpcClient(std::string url, Commitment commitment, std::chrono::milliseconds timeout, platform::HttpClient http)
    : url_(std::move(url)),
      commitment_(commitment),
      timeout_(timeout),
      http_(http.labelled(platform::metrics::service::rpc)),
      next_id_(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

platform::Result<json> RpcClient::call(std::string_view method, ordered_json params, std::stop_token cancel) const {
    ordered_json request;
    request["jsonrpc"] = "2.0";
    // Relaxed order is enough: the ids only have to differ, and no other data is published through
    // the counter.
    request["id"] = next_id_->fetch_add(1, std::memory_order_relaxed);
    request["method"] = method;
    request["params"] = std::move(params);

    auto response = http_.post_json(url_, request.dump(), timeout_, std::move(cancel));
    if (!response) return std::unexpected(response.error());
    return read_rpc_reply(method, *response);
}

// Has three outcomes: an error, a success holding none for an account that does not exist, and a
// success holding the account. Callers must test the Result before the optional inside it.
platform::Result<std::optional<Account>> RpcClient::get_account_info(const Pubkey& address,
                                                                     std::optional<Commitment> commitment) const {
    ordered_json config;
    config["encoding"] = "base64+zstd";
    config["commitment"] = to_string(commitment.value_or(commitment_));
    auto result = call("getAccountInfo", ordered_json::array({address.to_base58(), std::move(config)}));
    if (!result) return std::unexpected(result.error());
    // The lambda is called at once, so each early return inside it leaves through `reading` and
    // gets the method's name and the common error code. The pointers used inside refer to
    // `result`, which outlives the call.
    return reading("getAccountInfo", [&]() -> platform::Result<std::optional<Account>> {
        auto value = context_value(*result);
        if (!value) return std::unexpected(value.error());
        if ((*value)->is_null()) return std::nullopt;
        auto account = read_account(**value);
        if (!account) return std::unexpected(account.error());
        return std::optional<Account>(std::move(*account));
    }());
}

platform::Result<LatestBlockhash> RpcClient::get_latest_blockhash(std::optional<Commitment> commitment,
                                                                  std::stop_token cancel) const {
    ordered_json config;
    config["commitment"] = to_string(commitment.value_or(commitment_));
    auto result = call("getLatestBlockhash", ordered_json::array({std::move(config)}), std::move(cancel));
    if (!result) return std::unexpected(result.error());
    return reading("getLatestBlockhash", [&]() -> platform::Result<LatestBlockhash> {
        auto value = context_value(*result);
        if (!value) return std::unexpected(value.error());
        auto text = string_member(**value, "blockhash");
        if (!text) return std::unexpected(text.error());
        auto hash = Hash::from_base58(*text);
        if (!hash) return platform::fail_due_to("invalid blockhash", hash.error());
        auto height = u64_member(**value, "lastValidBlockHeight");
        if (!height) return std::unexpected(height.error());
        std::uint64_t slot = 0;
        // at() can't throw here, as context_value has already found the key. A context without a
        // slot leaves 0, but a slot that is present and not an unsigned integer, null included, is
        // an error.
        if (const json& context = result->at("context"); context.is_object() && context.contains("slot")) {
            auto read = u64_member(context, "slot");
            if (!read) return std::unexpected(read.error());
            slot = *read;
        }
        return LatestBlockhash{*hash, *height, slot};
    }());
}

platform::Result<SimulateTransactionResult> RpcClient::simulate_transaction(const VersionedTransaction& transaction,
                                                                            const SimulateTransactionConfig& config) const {
    ordered_json options;
    options["sigVerify"] = config.sig_verify;
    options["replaceRecentBlockhash"] = config.replace_recent_blockhash;
    // An absent commitment is sent as null and is not replaced by the client's default, unlike in
    // get_account_info and get_latest_blockhash.
    options["commitment"] = commitment_or_null(config.commitment);
    options["encoding"] = "base64";
    options["accounts"] = nullptr;
    options["minContextSlot"] = optional_u64(config.min_context_slot);
    options["innerInstructions"] = config.inner_instructions;
    auto result = call("simulateTransaction",
                       ordered_json::array({platform::base64_encode(transaction.serialize()), std::move(options)}));
    if (!result) return std::unexpected(result.error());
    return reading("simulateTransaction", [&]() -> platform::Result<SimulateTransactionResult> {
        auto value = context_value(*result);
        if (!value) return std::unexpected(value.error());
        // Without this check a value such as a string or null would pass as a simulation with no
        // error, no logs and no units, because optional_member reads a non-object as having no
        // fields.
        if (!(*value)->is_object()) return platform::fail_internal("the value is not an object");
        SimulateTransactionResult out;
        // A transaction that fails in simulation is still a successful call: its failure is in
        // `out.err`, not in the returned Result.
        if (const json* err = optional_member(**value, "err")) out.err = TransactionError(*err);
        if (const json* logs = optional_member(**value, "logs")) {
            if (!logs->is_array()) return platform::fail_internal("field \"logs\" is not a list");
            // Creates the list before the loop, so that an empty `logs` array gives an empty list,
            // distinct from the none of an absent or null field.
            out.logs.emplace();
            for (const auto& line : *logs) {
                if (!line.is_string()) return platform::fail_internal("field \"logs\" holds a non-text entry");
                out.logs->push_back(line.get<std::string>());
            }
        }
        if (const json* units = optional_member(**value, "unitsConsumed")) {
            auto count = as_u64(*units, "unitsConsumed");
            if (!count) return std::unexpected(count.error());
            out.units_consumed = *count;
        }
        out.value = **value;
        return out;
    }());
}

platform::Result<std::vector<std::optional<SignatureStatus>>> RpcClient::get_signature_statuses(
    std::span<const Signature> signatures) const {
    ordered_json list = ordered_json::array();
    // The order matters: the reply is read by position, and its entries do not repeat the
    // signatures they belong to.
    for (const auto& signature : signatures) list.push_back(signature.to_base58());
    return read_signature_statuses(call("getSignatureStatuses", ordered_json::array({std::move(list)})));
}

platform::Result<std::vector<std::optional<SignatureStatus>>> RpcClient::get_signature_statuses_with_history(
    std::span<const Signature> signatures) const {
    ordered_json list = ordered_json::array();
    for (const auto& signature : signatures) list.push_back(signature.to_base58());
    ordered_json config;
    // This flag is the only difference from get_signature_statuses; both replies go through the
    // same reader.
    config["searchTransactionHistory"] = true;
    return read_signature_statuses(call("getSignatureStatuses", ordered_json::array({std::move(list), std::move(config)})));
}

platform::Result<std::vector<AddressSignature>> RpcClient::get_signatures_for_address(const Pubkey& address,
                                                                                      std::size_t limit) const {
    ordered_json config;
    config["limit"] = limit;
    // A transaction landed moments ago counts: finalization would lag the question by seconds.
    config["commitment"] = std::string(to_string(Commitment::confirmed));
    auto result = call("getSignaturesForAddress", ordered_json::array({address.to_base58(), std::move(config)}));
    if (!result) return std::unexpected(result.error());
    return reading("getSignaturesForAddress", [&]() -> platform::Result<std::vector<AddressSignature>> {
        // The list is the result itself here, with no context around it, so context_value does not
        // apply.
        if (!result->is_array()) return platform::fail_internal("the result is not a list");
        std::vector<AddressSignature> entries;
        for (const auto& entry : *result) {
            auto text = member(entry, "signature");
            if (!text) return std::unexpected(text.error());
            if (!(*text)->is_string()) return platform::fail_internal("field \"signature\" is not a string");
            auto signature = Signature::from_base58((*text)->get<std::string>());
            // One unreadable entry fails the whole call, so a caller never gets a list with silent
            // gaps.
            if (!signature) return std::unexpected(signature.error());
            auto slot = u64_member(entry, "slot");
            if (!slot) return std::unexpected(slot.error());
            AddressSignature read{*signature, *slot, std::nullopt};
            if (const json* err = optional_member(entry, "err")) read.err = TransactionError(*err);
            entries.push_back(std::move(read));
        }
        return entries;
    }());
}

// Takes the Result of `call` as it is, so both status methods can pass theirs straight in, and a
// failed call is returned before any reading starts.
platform::Result<std::vector<std::optional<SignatureStatus>>> RpcClient::read_signature_statuses(
    platform::Result<nlohmann::json> result) const {
    if (!result) return std::unexpected(result.error());
    return reading("getSignatureStatuses", [&]() -> platform::Result<std::vector<std::optional<SignatureStatus>>> {
        auto value = context_value(*result);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_array()) return platform::fail_internal("the value is not a list");
        std::vector<std::optional<SignatureStatus>> statuses;
        for (const auto& entry : **value) {
            // An unknown signature keeps its place as an empty entry. Skipping it would shift the
            // later ones: for [null, status] the status must stay at index 1.
            if (entry.is_null()) {
                statuses.emplace_back();
                continue;
            }
            auto status = read_signature_status(entry);
            if (!status) return std::unexpected(status.error());
            statuses.emplace_back(std::move(*status));
        }
        return statuses;
    }());
}

platform::Result<Signature> RpcClient::send_transaction(const VersionedTransaction& transaction,
                                                        const SendTransactionConfig& config) const {
    ordered_json options;
    options["skipPreflight"] = config.skip_preflight;
    options["preflightCommitment"] = commitment_or_null(config.preflight_commitment);
    options["encoding"] = "base64";
    // None becomes null, which differs from 0: a zero is sent as the number 0.
    options["maxRetries"] = optional_u64(config.max_retries);
    options["minContextSlot"] = optional_u64(config.min_context_slot);
    auto result = call("sendTransaction",
                       ordered_json::array({platform::base64_encode(transaction.serialize()), std::move(options)}));
    if (!result) return std::unexpected(result.error());
    if (!result->is_string()) {
        return platform::fail_undecodable_reply("Failed to read sendTransaction reply: the result is not a signature text");
    }
    auto returned = Signature::from_base58(result->get<std::string>());
    if (!returned) {
        return platform::fail_due_to("Failed to read sendTransaction reply", returned.error().message,
                                     platform::ErrorCode::undecodable_reply);
    }
    // The emptiness test comes first because front() on an empty vector is undefined. The
    // comparison can only run after the node has answered, so an error here does not mean that the
    // transaction was not sent, and a caller should not take it as leave to build and send
    // another.
    if (transaction.signatures.empty() || *returned != transaction.signatures.front()) {
        const std::string expected = transaction.signatures.empty() ? "none" : transaction.signatures.front().to_base58();
        return platform::fail_internal(fmt::format("RPC node returned mismatched signature {}, expected {}", returned->to_base58(), expected));
    }
    return *returned;
}

}  // namespace solana
