// Benchmarks of the hot pure paths of transaction crafting.
//
// BM_V0BuildCompileSignSerialize is the figure compared with @solana/web3.js: tools/bench_web3.js
// does the same work on the same fixture (same labels, keys, tables, instructions, blockhash and
// keeper seed) and reports it as "v0_build_compile_sign_serialize". Ed25519 signatures are
// deterministic, so the two sides must produce the very same transaction bytes; the ctest
// "bench_same_transaction_as_web3" compares the base64 both print with --print-tx, and the set-up
// here decodes the transaction and verifies its signature before timing anything.
//
// The fixture is a swap as the service sends it: compute-unit limit and price, then one
// aggregator instruction over the keeper and 27 accounts, 24 of which sit in two full 256-entry
// lookup tables (30 keys, 490 wire bytes). The accounts are listed in ascending byte order:
// web3.js orders a message's keys by first use and this code by bytes, so only then do the two
// orders, and the bytes, agree.
//
//   build/bench/solana_bench [--benchmark_filter=REGEX] [--benchmark_format=json]
//   build/bench/solana_bench --print-tx        the fixture's transaction, base64, and nothing else
//   cd tools && node bench_web3.js [--json | --print-tx]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"
#include "solana/transaction.hpp"

namespace {

solana::Pubkey key_of(const std::string& label) { return solana::Pubkey{platform::sha256(platform::as_bytes(label))}; }

constexpr std::size_t kAccounts = 27;     // the swap's accounts besides the keeper
constexpr std::size_t kTableAccounts = 12;  // of them in each table; the last three in none
constexpr std::size_t kSwapDataSize = 51;

struct SwapFixture {
    solana::Keypair keeper = *solana::Keypair::from_seed(platform::sha256(platform::as_bytes("bench keeper")));
    solana::Hash blockhash{platform::sha256(platform::as_bytes("bench blockhash"))};
    solana::Pubkey aggregator = key_of("aggregator");
    std::vector<solana::Pubkey> accounts;
    std::vector<solana::AddressLookupTableAccount> tables;
    platform::Bytes swap_data = platform::Bytes(kSwapDataSize, 7);

    SwapFixture() {
        for (std::size_t i = 0; i < kAccounts; ++i) accounts.push_back(key_of("account " + std::to_string(i)));
        std::sort(accounts.begin(), accounts.end());
        tables = {table("table 1", "filler a ", 0), table("table 2", "filler b ", kTableAccounts)};
    }

    // 256 fillers, with `kTableAccounts` of the accounts (from `first` on) spread over them.
    solana::AddressLookupTableAccount table(const std::string& label, const std::string& filler, std::size_t first) const {
        solana::AddressLookupTableAccount t{key_of(label), {}};
        for (std::size_t p = 0; p < 256; ++p) t.addresses.push_back(key_of(filler + std::to_string(p)));
        for (std::size_t i = 0; i < kTableAccounts; ++i) t.addresses[5 + 21 * i] = accounts[first + i];
        return t;
    }

    static bool writable(std::size_t i) { return i % 3 == 0 || i >= 2 * kTableAccounts; }

    // What the service does per transaction: the instructions are built anew each time.
    std::vector<solana::Instruction> build_instructions() const {
        std::vector<solana::AccountMeta> metas;
        metas.reserve(1 + accounts.size());
        metas.push_back(solana::AccountMeta::writable(keeper.pubkey(), true));
        for (std::size_t i = 0; i < accounts.size(); ++i) metas.push_back({accounts[i], false, writable(i)});
        std::vector<solana::Instruction> instructions;
        instructions.reserve(3);
        instructions.push_back(solana::set_compute_unit_limit(1'400'000));
        instructions.push_back(solana::set_compute_unit_price(350'000));
        instructions.push_back(solana::Instruction{aggregator, std::move(metas), swap_data});
        return instructions;
    }

    platform::Result<platform::Bytes> build_compile_sign_serialize() const {
        const auto instructions = build_instructions();
        auto message = solana::compile_v0_message(keeper.pubkey(), instructions, tables, blockhash);
        if (!message) return std::unexpected(message.error());
        auto tx = solana::VersionedTransaction::sign(std::move(*message), keeper);
        if (!tx) return std::unexpected(tx.error());
        return tx->serialize();
    }
};

// The fixture's transaction, once, checked the way a receiver would: it decodes and its
// signature verifies. A timing of anything else would compare different work.
platform::Result<platform::Bytes> checked_transaction(const SwapFixture& f) {
    auto wire = f.build_compile_sign_serialize();
    if (!wire) return wire;
    auto decoded = solana::VersionedTransaction::deserialize(*wire);
    if (!decoded || !decoded->verify_signatures()) return platform::fail_internal("the fixture's transaction does not verify");
    return wire;
}

void BM_V0BuildCompileSignSerialize(benchmark::State& state) {
    const SwapFixture f;
    const auto expected = checked_transaction(f);
    if (!expected) return state.SkipWithError(expected.error().message.c_str());
    for (auto _ : state) {
        auto wire = f.build_compile_sign_serialize();
        benchmark::DoNotOptimize(wire->data());
    }
    state.counters["wire_bytes"] = static_cast<double>(expected->size());
}
BENCHMARK(BM_V0BuildCompileSignSerialize);

// Compiling prepared instructions alone (web3.js: "v0_compile").
void BM_V0Compile(benchmark::State& state) {
    const SwapFixture f;
    const auto instructions = f.build_instructions();
    for (auto _ : state) {
        auto message = solana::compile_v0_message(f.keeper.pubkey(), instructions, f.tables, f.blockhash);
        benchmark::DoNotOptimize(message->account_keys.data());
    }
}
BENCHMARK(BM_V0Compile);

// Serializing the compiled message and signing it (web3.js: "v0_sign").
void BM_V0Sign(benchmark::State& state) {
    const SwapFixture f;
    const auto message = solana::compile_v0_message(f.keeper.pubkey(), f.build_instructions(), f.tables, f.blockhash);
    for (auto _ : state) {
        auto tx = solana::VersionedTransaction::sign(*message, f.keeper);
        benchmark::DoNotOptimize(tx->signatures.data());
    }
}
BENCHMARK(BM_V0Sign);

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

// Base58 of an address (32 bytes) and of a signature (64 bytes), both ways.
platform::Bytes base58_value(std::int64_t size) {
    const auto digest = platform::sha256(platform::as_bytes("base58 value"));
    platform::Bytes value;
    while (value.size() < static_cast<std::size_t>(size)) value.insert(value.end(), digest.begin(), digest.end());
    value.resize(static_cast<std::size_t>(size));
    return value;
}

void BM_Base58Encode(benchmark::State& state) {
    const auto value = base58_value(state.range(0));
    for (auto _ : state) {
        auto text = platform::base58_encode(value);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Base58Encode)->Arg(32)->Arg(64);

void BM_Base58Decode(benchmark::State& state) {
    const auto value = base58_value(state.range(0));
    const std::string text = platform::base58_encode(value);
    const auto check = platform::base58_decode(text);
    if (!check || *check != value) return state.SkipWithError("base58 does not round-trip");
    for (auto _ : state) {
        auto bytes = platform::base58_decode(text);
        benchmark::DoNotOptimize(bytes->data());
    }
}
BENCHMARK(BM_Base58Decode)->Arg(32)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-tx") == 0) {
        const auto wire = checked_transaction(SwapFixture{});
        if (!wire) {
            std::fprintf(stderr, "%s\n", wire.error().message.c_str());
            return 1;
        }
        std::printf("%s\n", platform::base64_encode(*wire).c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
