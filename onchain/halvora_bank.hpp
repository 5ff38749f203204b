#pragma once

// Interface of the Halvora bank program: its address, the seeds of its program-derived
// addresses and the argument records of the instructions the service sends.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "onchain/encoding.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/pubkey.hpp"

namespace onchain::halvora_bank {

inline constexpr solana::Pubkey ID = solana::pubkey_literal("BnkR7QwEz5UkPaSdFgHjKmNpXcVbYtWq23456789abc");

// Seeds of the bank's program-derived addresses, used as their ASCII bytes.
inline constexpr std::string_view kVaultSeed = "vault";
inline constexpr std::string_view kMerkleRootStateSeed = "merkle_root_state";
inline constexpr std::string_view kBankStateSeed = "bank_state";
inline constexpr std::string_view kRequestSeed = "request";                         // + request account, valid-till (u64 LE)
inline constexpr std::string_view kRequestBufferSeed = "merkle_proof_hashes_buffer";  // + request seed, keeper
inline constexpr std::string_view kMerkleProofBufferSeed = "merkle_proof_buffer";     // + merkle-proof seed, keeper
inline constexpr std::string_view kEventAuthoritySeed = "__event_authority";

namespace instruction {

inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kSweep = "sweep";

// One chunk (at most 24 proof hashes) of a request buffer.
struct CreateOrAppendRequestBuffer {
    static constexpr std::string_view kInstructionName = "create_or_append_request_buffer";

    Hash32 request_seed{};
    std::uint32_t total_proof_hashes = 0;   // in the whole proof, all chunks together
    std::uint32_t request_data_length = 0;  // of the whole request data
    solana::Pubkey request_account;
    std::uint64_t valid_till = 0;
    std::uint64_t epoch = 0;
    std::uint32_t leaf_index = 0;
    BlsPublicKey aggregated_public_key{};
    BlsSignature aggregated_signature{};
    std::uint32_t chunk_start_index = 0;  // index of this chunk's first hash in the whole proof
    std::vector<Hash32> proof_hashes;
    std::uint32_t request_data_offset = 0;  // always 0: the whole request data travels in the first chunk
    platform::Bytes request_data;           // empty in every chunk after the first
};

// One chunk (at most 28 proof hashes) of a merkle-proof buffer.
struct CreateOrAppendMerkleProofBuffer {
    static constexpr std::string_view kInstructionName = "create_or_append_merkle_proof_buffer";

    Hash32 merkle_proof_seed{};
    std::uint32_t total_proof_hashes = 0;
    std::uint64_t epoch = 0;
    std::uint32_t leaf_index = 0;
    BlsPublicKey aggregated_public_key{};
    std::uint32_t chunk_start_index = 0;
    std::vector<Hash32> proof_hashes;
};

// The optional proof fields are left absent by the service, which passes the merkle-proof
// buffer account instead.
struct InvalidateRequest {
    static constexpr std::string_view kInstructionName = "invalidate_request";

    solana::Pubkey request_account;
    std::uint64_t valid_till = 0;
    BlsSignature aggregated_signature{};
    std::optional<std::vector<Hash32>> proof_hashes;
    std::optional<std::uint32_t> leaf_index;
    std::optional<std::uint64_t> epoch;
    std::optional<BlsPublicKey> aggregated_public_key;
};

struct UpdateMerkleRootState {
    static constexpr std::string_view kInstructionName = "update_merkle_root_state";

    std::uint64_t epoch = 0;
    Hash32 merkle_root{};
    BlsSignature aggregated_signature{};
    std::optional<std::vector<Hash32>> proof_hashes;
    std::optional<std::uint32_t> leaf_index;
    std::optional<BlsPublicKey> aggregated_public_key;
};

// Append the record's encoding to `buffer`; the only failure is a list too long to count
// in a u32 ("invalid input").
platform::Status serialize(const CreateOrAppendRequestBuffer& record, platform::Bytes& buffer);
platform::Status serialize(const CreateOrAppendMerkleProofBuffer& record, platform::Bytes& buffer);
platform::Status serialize(const InvalidateRequest& record, platform::Bytes& buffer);
platform::Status serialize(const UpdateMerkleRootState& record, platform::Bytes& buffer);

// Complete instruction data: the record's discriminator followed by the record.
template <class Record>
platform::Result<platform::Bytes> instruction_data(const Record& record) {
    platform::Bytes data = start_instruction_data(Record::kInstructionName);
    if (auto written = serialize(record, data); !written) return std::unexpected(written.error());
    return data;
}

// `request` carries no arguments; `sweep` carries the swept deposit's index.
platform::Bytes request_instruction_data();
platform::Bytes sweep_instruction_data(std::uint64_t user_deposit_addresses_idx);

}  // namespace instruction
}  // namespace onchain::halvora_bank
