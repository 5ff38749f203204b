/*
 * Derives account addresses from seeds and a program ID. Addresses with a single constant seed are
 * computed on first use and kept, while those that depend on a request, epoch or signer are
 * computed on each call. Buffer addresses take two steps: a SHA-256 hash is made first, then
 * passed as the middle seed together with the signer. Seed order, integer width and byte order all
 * feed the result, so changing one of them leads to a different account.
 */
#include "onchain/bank_addresses.hpp"

#include <array>
#include <string_view>

#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "platform/codec.hpp"
#include "solana/pda.hpp"

namespace onchain {

namespace {

std::array<std::uint8_t, 8> le_u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

solana::Pubkey single_seed_address(std::string_view seed, const solana::Pubkey& program) {
    return solana::derive_program_address({platform::as_bytes(seed)}, program);
}

}  // namespace

namespace halvora_bank {

const solana::Pubkey& vault_address() {
    // A function-local static is initialised once even when threads race to the first call, and
    // the returned reference stays valid until static objects are destroyed at exit. The other
    // constant addresses work the same way.
    static const solana::Pubkey address = single_seed_address(kVaultSeed, ID);
    return address;
}

const solana::Pubkey& merkle_root_state_address() {
    static const solana::Pubkey address = single_seed_address(kMerkleRootStateSeed, ID);
    return address;
}

const solana::Pubkey& bank_state_address() {
    static const solana::Pubkey address = single_seed_address(kBankStateSeed, ID);
    return address;
}

const solana::Pubkey& event_authority_address() {
    static const solana::Pubkey address = single_seed_address(kEventAuthoritySeed, ID);
    return address;
}

Hash32 derive_merkle_proof_pda_seed(const MerkleProofSeed& seed) {
    platform::Sha256 hasher;
    if (const auto* epoch = std::get_if<MerkleProofSeed::Epoch>(&seed.source)) {
        // The differing text prefixes keep the two kinds of seed apart. The epoch enters as eight
        // bytes, so epoch 258 is hashed as 02 01 and six zeros.
        hasher.update(std::string_view("update_merkle_root")).update(le_u64(epoch->epoch));
    } else {
        const auto& key = std::get<MerkleProofSeed::RequestKey>(seed.source);
        hasher.update(std::string_view("invalidate_request")).update(key.request_account.view());
    }
    return hasher.finish();
}

Hash32 derive_request_pda_seed(const solana::Pubkey& request_account) {
    platform::Sha256 hasher;
    // The prefix and account together are 39 bytes, while Solana allows at most 32 for one seed;
    // the digest is exactly 32.
    return hasher.update(kRequestSeed).update(request_account.view()).finish();
}

solana::Pubkey derive_merkle_proof_buffer_pda(const Hash32& seed, const solana::Pubkey& signer) {
    // With the signer among the seeds, two signers get separate buffers for the same proof seed.
    return solana::derive_program_address({platform::as_bytes(kMerkleProofBufferSeed), seed, signer.view()}, ID);
}

solana::Pubkey request_buffer_address(const Hash32& request_seed, const solana::Pubkey& signer) {
    return solana::derive_program_address({platform::as_bytes(kRequestBufferSeed), request_seed, signer.view()}, ID);
}

solana::Pubkey get_unique_request_pda_account(const solana::Pubkey& request_account, std::uint64_t value) {
    const auto value_bytes = le_u64(value);
    // The value is part of the address, so one request account with two different values yields
    // two addresses.
    return solana::derive_program_address({platform::as_bytes(kRequestSeed), request_account.view(), value_bytes}, ID);
}

}  // namespace halvora_bank

namespace halvora_implementation_1 {

const solana::Pubkey& event_authority_address() {
    // The seed text equals the bank's, but ID here is this namespace's program, so the address
    // differs.
    static const solana::Pubkey address = single_seed_address(kEventAuthoritySeed, ID);
    return address;
}

const solana::Pubkey& temp_vault_address() {
    static const solana::Pubkey address = single_seed_address(kTempVaultSeed, ID);
    return address;
}

}  // namespace halvora_implementation_1

}  // namespace onchain
