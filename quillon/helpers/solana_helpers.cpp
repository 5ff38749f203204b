/*
 * Computes the SHA-256 seeds and the program addresses under which the bank program's accounts are
 * found. A merkle proof buffer address takes a 32-byte seed, such as derive_merkle_proof_pda_seed
 * returns, together with the signer. Order and byte form of the inputs are part of the result: a
 * change to either leads to a different address.
 */
#include "quillon/helpers/solana_helpers.hpp"

#include <array>

#include "onchain/encoding.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "solana/pda.hpp"

namespace quillon::helpers::solana_helpers {

namespace {

// Lowest byte first, whatever the host's byte order: 258 (0x0102) becomes 02 01 00 00 00 00 00 00.
std::array<std::uint8_t, 8> le_u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

}  // namespace

onchain::Hash32 derive_merkle_proof_pda_seed(const MerkleProofSeed& seed) {
    platform::Sha256 hasher;
    if (const auto* epoch = std::get_if<MerkleProofSeed::Epoch>(&seed.source)) {
        hasher.update(std::string_view("update_merkle_root")).update(le_u64(epoch->epoch));
    } else {
        // std::get throws if the source holds some other alternative, so a new kind of source
        // needs a branch of its own.
        const auto& key = std::get<MerkleProofSeed::RequestKey>(seed.source);
        hasher.update(std::string_view("invalidate_request")).update(key.request_account.view());
    }
    return hasher.finish();
}

// This is a bare digest, not an address: neither the program id nor a bump goes into it.
onchain::Hash32 derive_request_pda_seed(const solana::Pubkey& request_account) {
    platform::Sha256 hasher;
    return hasher.update(onchain::halvora_bank::kRequestSeed).update(request_account.view()).finish();
}

solana::Pubkey derive_merkle_proof_buffer_pda(const onchain::Hash32& seed, const solana::Pubkey& signer) {
    return solana::derive_program_address(
        {platform::as_bytes(onchain::halvora_bank::kMerkleProofBufferSeed), seed, signer.view()}, onchain::halvora_bank::ID);
}

solana::Pubkey get_unique_request_pda_account(const solana::Pubkey& request_account, std::uint64_t value) {
    const auto value_bytes = le_u64(value);
    return solana::derive_program_address(
        {platform::as_bytes(onchain::halvora_bank::kRequestSeed), request_account.view(), value_bytes},
        onchain::halvora_bank::ID);
}

}  // namespace quillon::helpers::solana_helpers
