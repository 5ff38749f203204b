// Program-derived addresses, seed digests and associated token accounts against vectors that
// tools/onchain_vectors.js computed with @solana/web3.js, @solana/spl-token and Node's SHA-256.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "onchain/bank_addresses.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "onchain/known_addresses.hpp"
#include "platform/codec.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"

namespace {

namespace bank = onchain::halvora_bank;
using bank::MerkleProofSeed;
using nlohmann::json;
using solana::Pubkey;

// Parsed on first use and then shared. A missing or malformed file makes the parse throw, which
// fails the test that asked for it. The document is const, so looking up an absent key with
// brackets is undefined instead of adding a null; the names used below have to exist in the file.
const json& vectors() {
    static const json loaded = [] {
        std::ifstream file(QUILLON_ONCHAIN_VECTORS);
        return json::parse(file);
    }();
    return loaded;
}

// Expects a base58 string; a vector of another JSON type throws in get and fails its test.
Pubkey key(const json& text) { return Pubkey::from_base58(text.get<std::string>()).value(); }
// The file carries 64-bit values as decimal strings, because a JavaScript number holds integers
// exactly only up to 2^53.
std::uint64_t u64(const json& decimal) { return std::stoull(decimal.get<std::string>()); }
std::string hex(platform::ByteView bytes) { return platform::hex_encode(bytes); }

TEST(ProgramAddresses, ProgramIdsAndFixedAddresses) {
    EXPECT_EQ(onchain::halvora_bank::ID.to_base58(), vectors()["bank_program"]);
    EXPECT_EQ(onchain::halvora_implementation_1::ID.to_base58(), vectors()["implementation_program"]);
    // Checked against a literal, unlike the two program ids, which come from the vector file.
    EXPECT_EQ(onchain::kUsdcMint.to_base58(), "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
}

// Checks each address in two ways: derived here from its seed and program, and as returned by the
// address function itself. A wrong seed constant and a wrong address function therefore show up as
// separate failures.
TEST(ProgramAddresses, SingleSeedAddressesOfBothPrograms) {
    namespace implementation = onchain::halvora_implementation_1;
    // What the code under test claims about one address: its seed, its owning program and the
    // function that returns it.
    struct Seeded {
        std::string_view seed;
        Pubkey program;
        const Pubkey& (*derived)();
    };
    // The keys have to match the names in the vector file, since the loop looks entries up by
    // them.
    const std::map<std::string, Seeded> by_name = {
        {"vault", {bank::kVaultSeed, bank::ID, bank::vault_address}},
        {"merkle_root_state", {bank::kMerkleRootStateSeed, bank::ID, bank::merkle_root_state_address}},
        {"bank_state", {bank::kBankStateSeed, bank::ID, bank::bank_state_address}},
        {"bank_event_authority", {bank::kEventAuthoritySeed, bank::ID, bank::event_authority_address}},
        {"implementation_event_authority",
         {implementation::kEventAuthoritySeed, implementation::ID, implementation::event_authority_address}},
        {"temp_vault", {implementation::kTempVaultSeed, implementation::ID, implementation::temp_vault_address}},
    };
    // With equal sizes, and with at() throwing on an unknown name, an address added on only one
    // side fails the test instead of going unchecked.
    ASSERT_EQ(vectors()["fixed_pdas"].size(), by_name.size());
    for (const auto& v : vectors()["fixed_pdas"]) {
        const auto& entry = by_name.at(v["name"].get<std::string>());
        EXPECT_EQ(entry.seed, v["seed"].get<std::string>());
        EXPECT_EQ(entry.program, key(v["program"]));
        // Returns the address together with its bump, the extra seed byte that is tried from 255
        // downwards until the hash is not a point on the curve. The bump is compared too.
        const auto found = solana::find_program_address({platform::as_bytes(entry.seed)}, entry.program);
        ASSERT_TRUE(found) << v["name"];
        EXPECT_EQ(found->first, key(v["address"])) << v["name"];
        EXPECT_EQ(found->second, v["bump"].get<int>()) << v["name"];
        EXPECT_EQ(entry.derived(), key(v["address"])) << v["name"];
    }
}

// The address depends on both the request account and its valid_till, so each vector supplies the
// pair.
TEST(ProgramAddresses, RequestAccountAddressForEveryValidTill) {
    int with_curve_bumps_skipped = 0;
    for (const auto& v : vectors()["request_pdas"]) {
        const auto address = bank::get_unique_request_pda_account(key(v["request_account"]), u64(v["valid_till"]));
        EXPECT_EQ(address, key(v["address"])) << v["request_account"] << " " << v["valid_till"];
        // A bump of 253 means that 255 and 254 were both tried and rejected, so values below 254
        // mark the cases with at least two skipped bumps.
        if (v["bump"].get<int>() < 254) ++with_curve_bumps_skipped;
    }
    // The vectors must keep cases where 255 and 254 give curve points and the search goes on.
    EXPECT_GE(with_curve_bumps_skipped, 2);
}

// Works in two steps: the request account gives the seed, and the seed with the keeper's key gives
// the buffer address. The computed seed is fed into the second step, so a wrong seed fails both
// checks.
TEST(ProgramAddresses, RequestSeedAndRequestBuffer) {
    for (const auto& v : vectors()["request_buffers"]) {
        const auto seed = bank::derive_request_pda_seed(key(v["request_account"]));
        EXPECT_EQ(hex(seed), v["request_seed"]) << v["request_account"];
        EXPECT_EQ(bank::request_buffer_address(seed, key(v["keeper"])), key(v["address"])) << v["request_account"] << " " << v["keeper"];
    }
}

TEST(ProgramAddresses, MerkleProofSeedsAndBuffers) {
    for (const auto& v : vectors()["merkle_proof_buffers"]) {
        // A vector is either for an epoch or for a request key, and the presence of the epoch
        // field decides which. One without an epoch has to carry request_key.
        const MerkleProofSeed source = v.contains("epoch")
                                           ? MerkleProofSeed{MerkleProofSeed::Epoch{u64(v["epoch"])}}
                                           : MerkleProofSeed{MerkleProofSeed::RequestKey{key(v["request_key"])}};
        const auto seed = bank::derive_merkle_proof_pda_seed(source);
        EXPECT_EQ(hex(seed), v["seed"]) << v.dump();
        EXPECT_EQ(bank::derive_merkle_proof_buffer_pda(seed, key(v["signer"])), key(v["address"])) << v.dump();
    }
}

// Pins down the bytes that go into the hash without relying on the vector file.
TEST(ProgramAddresses, MerkleProofSeedInputs) {
    // Epoch(1): the 26 bytes "update_merkle_root" 01 00 00 00 00 00 00 00, hashed once.
    platform::Bytes epoch_input(platform::as_bytes("update_merkle_root").begin(),
                                platform::as_bytes("update_merkle_root").end());
    // Epoch 1 as a 64-bit little-endian number, lowest byte first. With the 18 letters of the
    // prefix this makes the 26 bytes.
    epoch_input.insert(epoch_input.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(bank::derive_merkle_proof_pda_seed({MerkleProofSeed::Epoch{1}}), platform::sha256(epoch_input));

    // For one request account the invalidation seed and the request seed differ.
    const Pubkey request_account = key(vectors()["request_pdas"][0]["request_account"]);
    // Both seeds start from the same account, so equality would mean that the two purposes are no
    // longer kept apart in the hash input.
    EXPECT_NE(bank::derive_merkle_proof_pda_seed({MerkleProofSeed::RequestKey{request_account}}),
              bank::derive_request_pda_seed(request_account));
}

// The token program is one of the inputs to the derivation, so the same wallet and mint have a
// different account under each program.
TEST(ProgramAddresses, AssociatedTokenAccountsFollowTheMintsProgram) {
    for (const auto& v : vectors()["associated_token_accounts"]) {
        EXPECT_EQ(solana::get_associated_token_address_with_program_id(key(v["wallet"]), key(v["mint"]),
                                                                       key(v["token_program"])),
                  key(v["address"]))
            << v.dump();
    }
    // The vault's USDC account differs between the two token programs.
    const auto& atas = vectors()["associated_token_accounts"];
    // The comparison below relies on the order of the file: entry 0 has to use the original token
    // program and entry 1 Token-2022. These two checks catch a reordering.
    EXPECT_EQ(key(atas[0]["token_program"]), solana::kTokenProgramId);
    EXPECT_EQ(key(atas[1]["token_program"]), solana::kToken2022ProgramId);
    EXPECT_NE(atas[0]["address"], atas[1]["address"]);
}

}  // namespace
