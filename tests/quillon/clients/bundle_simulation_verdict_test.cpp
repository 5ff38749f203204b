#include "quillon/clients/bundle_simulation_verdict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/programs.hpp"

namespace {

using nlohmann::json;
using quillon::clients::BundleSimulationVerdict;
using quillon::clients::kAggregatorProgramId;

const solana::Keypair& keeper() {
    static const solana::Keypair keypair = *solana::Keypair::from_seed(platform::Bytes(32, 3));
    return keypair;
}

// Instruction i of the transaction calls programs[i].
solana::VersionedTransaction calling(const std::vector<solana::Pubkey>& programs) {
    std::vector<solana::Instruction> instructions;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        instructions.push_back({programs[i], {solana::AccountMeta::writable(keeper().pubkey(), true)},
                                {static_cast<std::uint8_t>(i)}});
    }
    solana::Hash blockhash;
    blockhash.bytes.fill(5);
    auto message = solana::compile_v0_message(keeper().pubkey(), instructions, {}, blockhash);
    EXPECT_TRUE(message) << message.error().message;
    return *solana::VersionedTransaction::sign(std::move(*message), keeper());
}

quillon::models::rpc_response::JitoBundleSimulationResponse simulation_of(const json& value) {
    auto read = quillon::models::rpc_response::read_jito_bundle_simulation_response(
        platform::json::Value::parse(value.dump()));
    EXPECT_TRUE(read) << read.error().message;
    return *read;
}

json failed(const std::string& tx_signature, const std::string& message) {
    return {{"summary",
             {{"failed", {{"error", {{"TransactionFailure", json::array({json::array({1, 2}), message})}}},
                          {"tx_signature", tx_signature}}}}},
            {"transactionResults", json::array()}};
}

enum class Kind { clean, slippage, terminal, carried_out, too_many_locks, other };

Kind kind_of(const BundleSimulationVerdict& verdict) {
    return static_cast<Kind>(verdict.value.index());
}

TEST(BundleSimulationVerdict, OneJudgementOfEveryFailureShape) {
    // Instructions of the main transaction: 0 bank program, 1 aggregator, 2 implementation program.
    const auto main = calling({onchain::halvora_bank::ID, kAggregatorProgramId, onchain::halvora_implementation_1::ID});
    const auto tip = calling({solana::kSystemProgramId});
    const std::vector<solana::VersionedTransaction> bundle{main, tip};
    const auto main_signature = main.signatures.front().to_base58();

    struct Case {
        std::string tx_signature;
        std::string message;
        Kind kind;
        std::optional<solana::Pubkey> program;  // the failing instruction's program, when found
        std::optional<std::uint64_t> code;
        std::string terminal_text;
    };
    const Case cases[] = {
        {main_signature, "Instruction 1: custom program error: 6001", Kind::slippage, kAggregatorProgramId, 6001, ""},
        {main_signature, "Instruction 1: custom program error: 0x1771", Kind::slippage, kAggregatorProgramId, 6001, ""},
        // Another aggregator code, and the slippage code from another program, are plain failures.
        {main_signature, "Instruction 1: custom program error: 6000", Kind::other, kAggregatorProgramId, 6000, ""},
        {main_signature, "Instruction 2: custom program error: 6001", Kind::other,
         onchain::halvora_implementation_1::ID, 6001, ""},
        {main_signature, "Instruction 1: invalid account data for instruction", Kind::other, kAggregatorProgramId,
         std::nullopt, ""},
        {main_signature, "Instruction 0: custom program error: 6001", Kind::terminal, onchain::halvora_bank::ID, 6001,
         "Halvora bank program error: Unauthorized (code: 6001)"},
        // The bank's refusal of a request carried out already is no failure of the request; the
        // same code from another program is a plain failure.
        {main_signature, "Instruction 0: custom program error: 0x177b", Kind::carried_out, onchain::halvora_bank::ID,
         6011, "Halvora bank program error: UniqueRequestAlreadyExists (code: 6011)"},
        {main_signature, "Instruction 2: custom program error: 6011", Kind::other,
         onchain::halvora_implementation_1::ID, 6011, ""},
        // Not one of the bank's own codes.
        {main_signature, "Instruction 0: custom program error: 6023", Kind::other, onchain::halvora_bank::ID, 6023, ""},
        // A failure that names no transaction of the bundle, or no instruction, names no program.
        {"", "Instruction 1: custom program error: 6001", Kind::other, std::nullopt, std::nullopt, ""},
        {main_signature, "Instruction 7: custom program error: 6001", Kind::other, std::nullopt, std::nullopt, ""},
        {main_signature, "account in use", Kind::other, std::nullopt, std::nullopt, ""},
        // The lock limit, by the error's name or its display text; only the whole text counts.
        {main_signature, "TooManyAccountLocks", Kind::too_many_locks, std::nullopt, std::nullopt, ""},
        {main_signature, "Transaction locked too many accounts", Kind::too_many_locks, std::nullopt, std::nullopt, ""},
        {main_signature, "not TooManyAccountLocks", Kind::other, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto simulation = simulation_of(failed(c.tx_signature, c.message));
        const auto verdict = quillon::clients::classify_bundle_simulation(simulation, bundle);
        EXPECT_EQ(kind_of(verdict), c.kind) << c.message;
        const auto* failure = verdict.failure();
        ASSERT_NE(failure, nullptr) << c.message;
        EXPECT_EQ(failure->error, c.message);
        ASSERT_EQ(failure->instruction.has_value(), c.program.has_value()) << c.message;
        if (c.program) {
            EXPECT_EQ(failure->instruction->program, *c.program) << c.message;
            EXPECT_EQ(failure->instruction->code, c.code) << c.message;
        }
        const auto* terminal = std::get_if<BundleSimulationVerdict::TerminalBankError>(&verdict.value);
        const auto* carried_out = std::get_if<BundleSimulationVerdict::AlreadyCarriedOut>(&verdict.value);
        EXPECT_EQ(terminal ? terminal->text : carried_out ? carried_out->text : "", c.terminal_text) << c.message;
    }
}

TEST(BundleSimulationVerdict, ACleanRunCarriesEachTransactionsUnits) {
    const auto simulation = simulation_of(
        {{"summary", "succeeded"},
         {"transactionResults", json::array({{{"err", nullptr}, {"logs", json::array()}, {"unitsConsumed", 700}},
                                             {{"err", nullptr}, {"logs", json::array()}, {"unitsConsumed", 1000}}})}});
    const auto verdict = quillon::clients::classify_bundle_simulation(simulation, {});
    ASSERT_EQ(kind_of(verdict), Kind::clean);
    EXPECT_EQ(verdict.failure(), nullptr);
    const auto& results = std::get<BundleSimulationVerdict::Clean>(verdict.value).results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].units_consumed, 700u);
    EXPECT_EQ(results[1].units_consumed, 1000u);
}

}  // namespace
