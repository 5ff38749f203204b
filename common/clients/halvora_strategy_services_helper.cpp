#include "common/clients/halvora_strategy_services_helper.hpp"

#include "platform/service_metrics.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace common::clients {

namespace {

using platform::Result;

// Longest part of a request's address shown in its log line: a base58 address is at most 44
// characters, so a longer one is shown as far as needed to see that it is not one.
constexpr std::size_t kMaxPdaShown = 128;

// The texts of one of the two questions the service asks.
struct Question {
    std::string_view failed_to_get;   // what a failed question reports, before " due to: "
    std::string_view failed_to_read;  // what a reply that is not the record reports
    std::string_view timed_out;       // the whole text of a question that ran out of time
};

constexpr Question kSignatureQuestion{
    .failed_to_get = "Failed to get signature from bls signature server",
    .failed_to_read = "Failed to deserialize signature response body from server",
    .timed_out = "[NimbalSignatureClient] Timed out retrieving bls signature from server",
};

constexpr Question kMerkleRootQuestion{
    .failed_to_get = "Failed to get merkle root from bls signature server",
    .failed_to_read = "Failed to deserialize merkle root response body from server",
    .timed_out = "[NimbalSignatureClient] Timed out retrieving merkle root from server",
};

// The code of a call that brought no reply: a body over the size limit is still an answer that
// is not the record; the other failures are the transport's own.
platform::ErrorCode no_reply_code(const platform::Error& error) {
    return error.code == platform::ErrorCode::undecodable_reply ? platform::ErrorCode::refused : error.code;
}

// The code of a reply that is not the record. 401 and 403 speak of our key or a proxy in the way,
// and a success status over a body that is not JSON is some other server's page (a proxy's): none
// of them says anything about the request, so a later delivery may pass. Otherwise a status saying
// the service cannot answer now is an outage, and any other reply is the service's answer.
platform::ErrorCode unread_reply_code(long status, bool body_is_json) {
    if (status == 401 || status == 403) return platform::ErrorCode::unavailable;
    if (!body_is_json && status >= 200 && status < 300) return platform::ErrorCode::unavailable;
    return platform::failed_status_code(status);
}

// Where a question goes and how long it may take.
struct Asking {
    const platform::HttpClient& http;
    std::chrono::nanoseconds timeout;
    const platform::TimeSource& time;
    std::stop_token stop;
};

// One GET under the helper's time-out, its body read as a JSON value and then as the record.
// Failures are logged once here and returned with the same text.
template <class Record>
Result<Record> ask(const Asking& asking, const std::string& url, std::size_t own_path_at, const Question& question) {
    const auto& [http, timeout, time, stop] = asking;
    const auto deadline = time.monotonic() + timeout;
    const auto limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(timeout), std::chrono::milliseconds(1));
    const auto inner = [&]() -> Result<Record> {
        auto reply = http.labelled(platform::metrics::service::signature).get(url, limit, {}, own_path_at);
        if (!reply) {
            return platform::fail(platform::due_to(question.failed_to_get, reply.error().message) + ".",
                                  no_reply_code(reply.error()));
        }
        const auto document = platform::json::Document::parse(reply->body);
        if (auto checked = platform::json::check(document); !checked) {
            return platform::fail_due_to("Failed to read response body as JSON", checked.error().message,
                                         unread_reply_code(reply->status, false));
        }
        const auto code = unread_reply_code(reply->status, true);
        // Read from the checked events: a tree of the body is built only to quote it.
        auto record = platform::json::from_checked<Record>(document);
        if (!record) {
            const auto value = platform::json::parse(reply->body);
            return platform::fail(fmt::format("{} due to: {}. Server responded with: {}", question.failed_to_read,
                                              record.error().message, platform::excerpt(platform::json::dump(*value))),
                                  code);
        }
        return record;
    };
    auto answer = inner();
    if (answer) return answer;
    if (answer.error().code == platform::ErrorCode::timed_out) {
        // The transfer's timer may fire a fraction of a millisecond early; the question ends at
        // its deadline, never before, unless the service is stopping.
        time.pause(deadline - time.monotonic(), stop);
        spdlog::error("{}", question.timed_out);
        return platform::fail_timed_out(std::string(question.timed_out));
    }
    auto text = "[NimbalSignatureClient] " + platform::due_to(question.failed_to_get, answer.error().message);
    spdlog::error("{}", text);
    return platform::fail(std::move(text), answer.error().code);
}

std::string byte_list(platform::ByteView bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// A text too long for the value's size is refused undecoded: it can only be a value of the wrong
// size, and decoding it would take time quadratic in its length.
bool is_too_long(const platform::Error& error) { return error.code == platform::ErrorCode::too_large; }

Result<onchain::BlsPublicKey> decode_aggregated_pubkey(std::string_view text) {
    auto bytes = platform::base58_decode(text, onchain::BlsPublicKey{}.size());
    if (!bytes && !is_too_long(bytes.error())) return std::unexpected(bytes.error());
    onchain::BlsPublicKey out{};
    if (!bytes || bytes->size() != out.size()) return platform::fail_internal("could not convert slice to array");
    std::ranges::copy(*bytes, out.begin());
    return out;
}

Result<onchain::BlsSignature> decode_aggregated_signature(std::string_view text) {
    auto bytes = platform::base58_decode(text, onchain::BlsSignature{}.size());
    if (!bytes && !is_too_long(bytes.error())) return std::unexpected(bytes.error());
    onchain::BlsSignature out{};
    if (!bytes || bytes->size() != out.size()) {
        return platform::fail_internal(std::string(bls::message(bls::ParseBlsSignatureError::InvalidLength)));
    }
    std::ranges::copy(*bytes, out.begin());
    return out;
}

// A 32-byte value: `what` names it in the two failure texts.
Result<onchain::Hash32> decode_hash(std::string_view text, std::string_view what) {
    auto bytes = platform::base58_decode(text, onchain::Hash32{}.size());
    if (!bytes && is_too_long(bytes.error())) {
        return platform::fail_internal(fmt::format("Failed to convert {} to array: {}", what, bytes.error().message));
    }
    if (!bytes) return platform::fail_internal(fmt::format("Failed to decode {}: {}", what, bytes.error().message));
    onchain::Hash32 out{};
    if (bytes->size() != out.size()) {
        return platform::fail_internal(fmt::format("Failed to convert {} to array: {}", what, byte_list(*bytes)));
    }
    std::ranges::copy(*bytes, out.begin());
    return out;
}

// The first bad hash ends the decoding.
Result<std::vector<onchain::Hash32>> decode_proof_hashes(const std::vector<std::string>& texts) {
    std::vector<onchain::Hash32> hashes;
    hashes.reserve(texts.size());
    for (const auto& text : texts) {
        auto hash = decode_hash(text, "merkle proof hashes");
        if (!hash) return std::unexpected(hash.error());
        hashes.push_back(*hash);
    }
    return hashes;
}

bls::SignatureQueryParam query_param(std::string_view request_pda, bls::IntentExecutionRequestType type) {
    return bls::SignatureQueryParam{.request_pda = std::string(request_pda), .request_type = type};
}

}  // namespace

HalvoraStrategyServicesHelper::HalvoraStrategyServicesHelper(std::string base_url, std::chrono::nanoseconds timeout,
                                                             platform::HttpClient http, platform::TimeSource time,
                                                             std::stop_token stop)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      http_client_(std::move(http)),
      time_(std::move(time)),
      stop_(std::move(stop)) {}

bls::SignatureQueryParam HalvoraStrategyServicesHelper::create_swap_signature_query_param(std::string_view request_pda) {
    return query_param(request_pda, bls::IntentExecutionRequestType::Swap);
}

bls::SignatureQueryParam HalvoraStrategyServicesHelper::create_invalidate_signature_query_param(
    std::string_view request_pda) {
    return query_param(request_pda, bls::IntentExecutionRequestType::RequestInvalidation);
}

bls::SignatureQueryParam HalvoraStrategyServicesHelper::create_withdrawal_signature_query_param(
    std::string_view request_pda) {
    return query_param(request_pda, bls::IntentExecutionRequestType::Withdrawal);
}

platform::Result<bls::SignatureResponse> HalvoraStrategyServicesHelper::get_signature(
    const bls::SignatureQueryParam& query) const {
    // The address comes from the intake message and is not parsed yet: quoted with its control
    // characters escaped and cut to an excerpt, it stays one bounded line.
    spdlog::info("[NimbalSignatureClient] Requesting signature for PDA: {}",
                 platform::text::debug_quoted(platform::excerpt(query.request_pda, kMaxPdaShown)));
    // Encoded, the address cannot add parameters or break the request line. Base58 text is
    // unchanged by the encoding.
    const std::string url = base_url_ + "/intent-signature?request_pda=" + platform::percent_encode(query.request_pda) +
                            "&request_type=" + platform::percent_encode(bls::to_string(query.request_type));
    return ask<bls::SignatureResponse>({http_client_, timeout_, time_, stop_}, url, base_url_.size(),
                                       kSignatureQuestion);
}

platform::Result<bls::MerkleRootResponse> HalvoraStrategyServicesHelper::get_merkle_root() const {
    spdlog::info("[NimbalSignatureClient] Requesting for merkle root");
    return ask<bls::MerkleRootResponse>({http_client_, timeout_, time_, stop_},
                                        base_url_ + "/merkle-root-update-signature", base_url_.size(),
                                        kMerkleRootQuestion);
}

platform::Result<SignatureArguments> HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(
    bls::SignatureResponse response) {
    auto pubkey = decode_aggregated_pubkey(response.aggregated_pubkey);
    if (!pubkey) return std::unexpected(pubkey.error());
    auto signature = decode_aggregated_signature(response.aggregated_signature);
    if (!signature) return std::unexpected(signature.error());
    if (!response.merkle_proof) return platform::fail_internal("Merkle proof not found");
    auto proof_hashes = decode_proof_hashes(response.merkle_proof->proof_hashes);
    if (!proof_hashes) return std::unexpected(proof_hashes.error());
    if (!response.current_epoch) return platform::fail_internal("Current epoch not found");
    // The programs take a 32-bit leaf position: a larger one would name another leaf if cut.
    const auto leaf_index = response.merkle_proof->leaf_index;
    if (leaf_index > std::numeric_limits<std::uint32_t>::max()) {
        return platform::fail_internal(fmt::format("Merkle proof leaf index {} does not fit in 32 bits", leaf_index));
    }
    return SignatureArguments{
        .aggregated_pubkey = *pubkey,
        .aggregated_signature = *signature,
        .leaf_index = static_cast<std::uint32_t>(leaf_index),
        .proof_hashes = std::move(*proof_hashes),
        .current_epoch = *response.current_epoch,
    };
}

platform::Result<MerkleRootSignatureArguments>
HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(bls::MerkleRootResponse response) {
    auto pubkey = decode_aggregated_pubkey(response.aggregated_pubkey);
    if (!pubkey) return std::unexpected(pubkey.error());
    auto signature = decode_aggregated_signature(response.aggregated_signature);
    if (!signature) return std::unexpected(signature.error());
    auto merkle_root = decode_hash(response.bls_merkle_root, "merkle root");
    if (!merkle_root) return std::unexpected(merkle_root.error());
    auto proof_hashes = decode_proof_hashes(response.merkle_proof_hashes);
    if (!proof_hashes) return std::unexpected(proof_hashes.error());
    return MerkleRootSignatureArguments{
        .merkle_proof_hashes = std::move(*proof_hashes),
        .aggregated_pubkey = *pubkey,
        .aggregated_signature = *signature,
        .merkle_root = *merkle_root,
        .epoch = response.latest_halvora_epoch,
        .leaf_index = response.leaf_index,
    };
}

}  // namespace common::clients
