#pragma once

// Program-derived addresses of the bank program and its implementation program: the fixed
// accounts (derived once) and the seeds and addresses of the request account and of the buffers
// the keeper writes merkle proofs and request data into. The seed layouts are fixed, so a
// derivation cannot fail short of the 2^-256 case that solana::derive_program_address treats as
// a logic error.

#include <cstdint>
#include <variant>

#include "onchain/encoding.hpp"
#include "solana/pubkey.hpp"

namespace onchain::halvora_bank {

const solana::Pubkey& vault_address();
const solana::Pubkey& merkle_root_state_address();
const solana::Pubkey& bank_state_address();
const solana::Pubkey& event_authority_address();

// What a merkle-proof buffer belongs to: a merkle-root update for an epoch, or the
// invalidation of one request account.
struct MerkleProofSeed {
    struct Epoch {
        std::uint64_t epoch = 0;
    };
    struct RequestKey {
        solana::Pubkey request_account;
    };

    std::variant<Epoch, RequestKey> source;
};

// SHA-256 of "update_merkle_root" + epoch (u64 LE), or of "invalidate_request" + request account.
Hash32 derive_merkle_proof_pda_seed(const MerkleProofSeed& seed);

// SHA-256 of "request" + request account: ties a request buffer to one request account.
Hash32 derive_request_pda_seed(const solana::Pubkey& request_account);

// Address of the seeds "merkle_proof_buffer", `seed`, `signer`.
solana::Pubkey derive_merkle_proof_buffer_pda(const Hash32& seed, const solana::Pubkey& signer);

// Address of the seeds "merkle_proof_hashes_buffer", `request_seed`, `signer`: the buffer the
// request's data and proof are written into.
solana::Pubkey request_buffer_address(const Hash32& request_seed, const solana::Pubkey& signer);

// Address of the seeds "request", `request_account`, `value` (u64 LE); the service passes the
// request's valid-till value.
solana::Pubkey get_unique_request_pda_account(const solana::Pubkey& request_account, std::uint64_t value);

}  // namespace onchain::halvora_bank

namespace onchain::halvora_implementation_1 {

const solana::Pubkey& event_authority_address();
const solana::Pubkey& temp_vault_address();

}  // namespace onchain::halvora_implementation_1
