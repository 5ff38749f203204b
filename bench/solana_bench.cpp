// The hot pure paths of transaction crafting: compiling and signing a v0 message against two
// lookup tables, and program-derived-address search.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"
#include "solana/transaction.hpp"

namespace {

solana::Pubkey key_of(const std::string& label) { return solana::Pubkey{platform::sha256(platform::as_bytes(label))}; }

struct SwapFixture {
    solana::Keypair keeper = *solana::Keypair::from_seed(platform::sha256(platform::as_bytes("bench keeper")));
    std::vector<solana::Instruction> instructions;
    std::vector<solana::AddressLookupTableAccount> tables;
    solana::Hash blockhash{platform::sha256(platform::as_bytes("bench blockhash"))};

    // ~30 accounts: compute budget, an ATA creation, a 30-account swap and a transfer; two
    // full 256-entry tables that hold most of the swap's accounts.
    SwapFixture() {
        std::vector<solana::Pubkey> accounts;
        for (int i = 0; i < 30; ++i) accounts.push_back(key_of("account " + std::to_string(i)));
        solana::AddressLookupTableAccount first{key_of("table 1"), {}}, second{key_of("table 2"), {}};
        for (int i = 0; i < 256; ++i) {
            first.addresses.push_back(i < 12 ? accounts[static_cast<std::size_t>(i)] : key_of("filler a " + std::to_string(i)));
            second.addresses.push_back(i < 14 ? accounts[static_cast<std::size_t>(i + 12)] : key_of("filler b " + std::to_string(i)));
        }
        tables = {first, second};
        std::vector<solana::AccountMeta> metas{solana::AccountMeta::writable(keeper.pubkey(), true)};
        for (std::size_t i = 0; i < accounts.size(); ++i) metas.push_back({accounts[i], false, i % 3 == 0});
        instructions = {
            solana::set_compute_unit_price(350000),
            solana::set_compute_unit_limit(1400000),
            solana::create_associated_token_account_idempotent(keeper.pubkey(), accounts[0], key_of("mint"),
                                                               solana::kTokenProgramId),
            solana::Instruction{key_of("aggregator"), metas, platform::Bytes(200, 7)},
            solana::system_transfer(keeper.pubkey(), accounts[5], 1000),
        };
    }
};

void BM_CompileAndSignV0(benchmark::State& state) {
    const SwapFixture f;
    std::size_t size = 0;
    for (auto _ : state) {
        auto message = solana::compile_v0_message(f.keeper.pubkey(), f.instructions, f.tables, f.blockhash);
        auto tx = solana::VersionedTransaction::sign(std::move(*message), f.keeper);
        auto wire = tx->serialize();
        size = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.counters["wire_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CompileAndSignV0);

void BM_CompileV0Only(benchmark::State& state) {
    const SwapFixture f;
    for (auto _ : state) {
        auto message = solana::compile_v0_message(f.keeper.pubkey(), f.instructions, f.tables, f.blockhash);
        benchmark::DoNotOptimize(message->account_keys.data());
    }
}
BENCHMARK(BM_CompileV0Only);

void BM_FindProgramAddress(benchmark::State& state) {
    const solana::Pubkey program = key_of("program bank");
    const solana::Pubkey request = key_of("request account");
    const std::array<std::uint8_t, 8> valid_till{2, 1, 0, 0, 0, 0, 0, 0};
    for (auto _ : state) {
        auto found = solana::find_program_address({platform::as_bytes("request"), request.view(), valid_till}, program);
        benchmark::DoNotOptimize(found->first.bytes.data());
    }
}
BENCHMARK(BM_FindProgramAddress);

// Seeds whose bumps 255..252 are curve points: five digests and curve tests per search.
void BM_FindProgramAddressDeep(benchmark::State& state) {
    for (auto _ : state) {
        auto found = solana::find_program_address({platform::as_bytes("curve 33")}, solana::kTokenProgramId);
        benchmark::DoNotOptimize(found->first.bytes.data());
    }
}
BENCHMARK(BM_FindProgramAddressDeep);

}  // namespace

BENCHMARK_MAIN();
