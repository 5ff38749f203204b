/*
 * Reads the signature service's JSON replies into records and gives the texts of the related
 * enums. Each reader pairs a table of keys with a switch: read_record reports the position of a
 * key in the table, and the switch parses the value into the field for that position. The two
 * therefore have to be kept in the same order. The read_..._response functions do the same for
 * JSON that is already parsed into a value.
 */
#include "common/shared_structs/bls_signature_struct.hpp"

namespace common::shared_structs::bls_signature_struct {

namespace json = platform::json;
using platform::Status;

Status read_json(json::Reader& reader, BlsMerkleProofResponse& out) {
    // The flag says whether the key is required. The table's order is also the order of values in
    // the array form, so moving an entry changes what input is accepted.
    static constexpr json::RecordKey kKeys[] = {{"leaf_index", true}, {"proof_hashes", true}, {"epoch", true}};
    // Values are parsed straight into `out`, so a failure part way leaves the fields read before
    // it already changed.
    return reader.read_record("struct BlsMerkleProofResponse", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return json::read_json(r, out.leaf_index);
            case 1: return json::read_json(r, out.proof_hashes);
            default: return json::read_json(r, out.epoch);
        }
    });
}

Status read_json(json::Reader& reader, SignatureResponse& out) {
    // Only merkle_proof and current_epoch may be missing, and they are the two optional fields of
    // the record. A proof that is present is read by the BlsMerkleProofResponse reader above, with
    // its own required keys.
    static constexpr json::RecordKey kKeys[] = {
        {"aggregated_signature", true}, {"aggregated_pubkey", true},   {"bump", true},
        {"merkle_proof", false},        {"current_epoch", false},      {"evm_expanded_pubkey", true},
        {"evm_expanded_signature", true},
    };
    return reader.read_record("struct SignatureResponse", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return json::read_json(r, out.aggregated_signature);
            case 1: return json::read_json(r, out.aggregated_pubkey);
            case 2: return json::read_json(r, out.bump);
            case 3: return json::read_json(r, out.merkle_proof);
            case 4: return json::read_json(r, out.current_epoch);
            case 5: return json::read_json(r, out.evm_expanded_pubkey);
            // The last key is handled by default, so that every path returns. A key added to the
            // end of the table needs its own case, or its value would be read into this field.
            default: return json::read_json(r, out.evm_expanded_signature);
        }
    });
}

Status read_json(json::Reader& reader, MerkleRootResponse& out) {
    // All nine keys are required here, including the proof's leaf index and hashes, which lie in
    // the record itself and not in a nested object.
    static constexpr json::RecordKey kKeys[] = {
        {"latest_halvora_epoch", true}, {"bls_merkle_root", true},     {"leaf_index", true},
        {"merkle_proof_hashes", true},  {"aggregated_pubkey", true},   {"aggregated_signature", true},
        {"bump", true},                 {"evm_expanded_pubkey", true}, {"evm_expanded_signature", true},
    };
    return reader.read_record("struct MerkleRootResponse", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return json::read_json(r, out.latest_halvora_epoch);
            case 1: return json::read_json(r, out.bls_merkle_root);
            case 2: return json::read_json(r, out.leaf_index);
            case 3: return json::read_json(r, out.merkle_proof_hashes);
            case 4: return json::read_json(r, out.aggregated_pubkey);
            case 5: return json::read_json(r, out.aggregated_signature);
            case 6: return json::read_json(r, out.bump);
            case 7: return json::read_json(r, out.evm_expanded_pubkey);
            default: return json::read_json(r, out.evm_expanded_signature);
        }
    });
}

platform::Result<SignatureResponse> read_signature_response(const json::Value& value) {
    return json::from_value<SignatureResponse>(value);
}

platform::Result<MerkleRootResponse> read_merkle_root_response(const json::Value& value) {
    return json::from_value<MerkleRootResponse>(value);
}

std::string_view to_string(IntentExecutionRequestType type) {
    // Without a default the compiler can warn when a new enumerator has no name here.
    switch (type) {
        case IntentExecutionRequestType::Withdrawal: return "Withdrawal";
        case IntentExecutionRequestType::Swap: return "Swap";
        case IntentExecutionRequestType::RequestInvalidation: return "RequestInvalidation";
    }
    // Reached only by a number cast to the enum that matches no enumerator; 3, for example, reads
    // "Withdrawal".
    return "Withdrawal";
}

// Every value other than InvalidLength gets the second text, so a new error kind would need its
// own branch here and in debug_name.
std::string_view message(ParseBlsSignatureError error) {
    return error == ParseBlsSignatureError::InvalidLength ? "Invalid length for BLS public key"
                                                          : "Invalid base58 string";
}

std::string_view debug_name(ParseBlsSignatureError error) {
    return error == ParseBlsSignatureError::InvalidLength ? "InvalidLength" : "Invalid";
}

}  // namespace common::shared_structs::bls_signature_struct
