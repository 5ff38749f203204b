#pragma once

// Seeds and program-derived addresses of the bank program's request account and of the
// buffers the keeper writes merkle proofs and request data into. Pure functions: the seed
// layouts are fixed, so a derivation cannot fail short of the 2^-256 case that
// solana::derive_program_address treats as a logic error.

#include <cstdint>
#include <variant>

#include "onchain/encoding.hpp"
#include "solana/pubkey.hpp"

namespace quillon::helpers::solana_helpers {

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
onchain::Hash32 derive_merkle_proof_pda_seed(const MerkleProofSeed& seed);

// SHA-256 of "request" + request account: ties a request buffer to one request account.
onchain::Hash32 derive_request_pda_seed(const solana::Pubkey& request_account);

// Bank-program address of the seeds "merkle_proof_buffer", `seed`, `signer`.
solana::Pubkey derive_merkle_proof_buffer_pda(const onchain::Hash32& seed, const solana::Pubkey& signer);

// Bank-program address of the seeds "request", `request_account`, `value` (u64 LE); the service
// passes the request's valid-till value.
solana::Pubkey get_unique_request_pda_account(const solana::Pubkey& request_account, std::uint64_t value);

}  // namespace quillon::helpers::solana_helpers
