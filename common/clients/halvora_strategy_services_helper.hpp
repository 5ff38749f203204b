#pragma once

// Client of the Nimbal BLS signature service: a request's aggregated signature with its merkle
// proof, the signed new merkle root, and the decoding of both replies into the fixed-size
// values the bank-program instructions take.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_structs/bls_signature_struct.hpp"
#include "onchain/encoding.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/time_source.hpp"

namespace common::clients {

namespace bls = common::shared_structs::bls_signature_struct;

// The decoded signature reply of one request.
struct SignatureArguments {
    onchain::BlsPublicKey aggregated_pubkey{};
    onchain::BlsSignature aggregated_signature{};
    std::uint32_t leaf_index = 0;  // the proof's leaf index, which must fit in 32 bits
    std::vector<onchain::Hash32> proof_hashes;
    std::uint64_t current_epoch = 0;
};

// The decoded merkle-root update reply.
struct MerkleRootSignatureArguments {
    std::vector<onchain::Hash32> merkle_proof_hashes;
    onchain::BlsPublicKey aggregated_pubkey{};
    onchain::BlsSignature aggregated_signature{};
    onchain::Hash32 merkle_root{};
    std::uint64_t epoch = 0;  // latest_halvora_epoch
    std::uint32_t leaf_index = 0;
};

class HalvoraStrategyServicesHelper {
public:
    static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);

    // `base_url` is used as given (no slash added or removed). `timeout` bounds one whole
    // question: connect, send, receive and parse; its deadline is kept on `time`, and `stop`
    // ends the wait for it (the question then ends as timed out, at once).
    explicit HalvoraStrategyServicesHelper(std::string base_url, std::chrono::nanoseconds timeout = kDefaultTimeout,
                                           platform::HttpClient http = {}, platform::TimeSource time = {},
                                           std::stop_token stop = {});

    static bls::SignatureQueryParam create_swap_signature_query_param(std::string_view request_pda);
    static bls::SignatureQueryParam create_invalidate_signature_query_param(std::string_view request_pda);
    static bls::SignatureQueryParam create_withdrawal_signature_query_param(std::string_view request_pda);

    // GET {base}/intent-signature?request_pda=..&request_type=.. under the time-out. The reply's
    // status is not looked at: any body that reads as a SignatureResponse is the answer. A failure
    // carries timed_out or unavailable when the service did not answer (transport, time-out, or a
    // 5xx, 408 or 429 status with a body that is not the record), refused when it answered with
    // something else.
    platform::Result<bls::SignatureResponse> get_signature(const bls::SignatureQueryParam& query) const;
    // GET {base}/merkle-root-update-signature under the time-out.
    platform::Result<bls::MerkleRootResponse> get_merkle_root() const;

    static platform::Result<SignatureArguments> extract_arguments_from_signature_response(
        bls::SignatureResponse response);
    static platform::Result<MerkleRootSignatureArguments> extract_merkle_root_signature_arguments_from_response(
        bls::MerkleRootResponse response);

private:
    std::string base_url_;
    std::chrono::nanoseconds timeout_;
    platform::HttpClient http_client_;
    platform::TimeSource time_;
    std::stop_token stop_;
};

}  // namespace common::clients
