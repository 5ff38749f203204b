#pragma once

// Replies of the signature service, the request kind a signature query names, and the error
// kind of a malformed BLS value. The replies are only read, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace common::shared_structs::bls_signature_struct {

struct BlsMerkleProofResponse {
    std::uint64_t leaf_index = 0;
    std::vector<std::string> proof_hashes;  // base58 texts, in proof order
    std::uint64_t epoch = 0;
};

struct SignatureResponse {
    std::string aggregated_signature;
    std::string aggregated_pubkey;
    std::uint8_t bump = 0;
    std::optional<BlsMerkleProofResponse> merkle_proof;
    std::optional<std::uint64_t> current_epoch;
    std::string evm_expanded_pubkey;
    std::string evm_expanded_signature;
};

struct MerkleRootResponse {
    std::uint64_t latest_halvora_epoch = 0;
    std::string bls_merkle_root;
    std::uint32_t leaf_index = 0;
    std::vector<std::string> merkle_proof_hashes;
    std::string aggregated_pubkey;
    std::string aggregated_signature;
    std::uint8_t bump = 0;
    std::string evm_expanded_pubkey;
    std::string evm_expanded_signature;
};

// Object form (unknown keys skipped, required keys checked in table order) or the array of
// the values in key order.
platform::Status read_json(platform::json::Reader& reader, BlsMerkleProofResponse& out);
platform::Status read_json(platform::json::Reader& reader, SignatureResponse& out);
platform::Status read_json(platform::json::Reader& reader, MerkleRootResponse& out);

platform::Result<SignatureResponse> read_signature_response(const platform::json::Value& value);
platform::Result<MerkleRootResponse> read_merkle_root_response(const platform::json::Value& value);

enum class IntentExecutionRequestType : std::uint8_t { Withdrawal = 0, Swap = 1, RequestInvalidation = 2 };

// "Withdrawal", "Swap", "RequestInvalidation": the query value `request_type`.
std::string_view to_string(IntentExecutionRequestType type);

// The query of a signature request; its values go into the query string as they are.
struct SignatureQueryParam {
    std::string request_pda;
    IntentExecutionRequestType request_type = IntentExecutionRequestType::Withdrawal;
};

enum class ParseBlsSignatureError : std::uint8_t { InvalidLength = 0, Invalid = 1 };

// "Invalid length for BLS public key" / "Invalid base58 string".
std::string_view message(ParseBlsSignatureError error);
// "InvalidLength" / "Invalid".
std::string_view debug_name(ParseBlsSignatureError error);

}  // namespace common::shared_structs::bls_signature_struct
