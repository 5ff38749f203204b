// The swap road through process_message, against the fake network; one test publishes to the
// test broker.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/transaction_execution_struct.hpp"
#include "onchain/encoding.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "onchain/known_addresses.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "quillon/processor/process_message.hpp"
#include "quillon/runtime/retry_backoff.hpp"
#include "quillon/processor/swap_attempts.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_clients.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/quillon/processor/road_outcome.hpp"
#include "tests/quillon/processor/road_world.hpp"
#include "tests/support/broker.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/litesvm_runtime.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using quillon::clients::kAggregatorProgramId;
using quillon::clients::kAggregatorSlippageExceededCode;
using quillon::processor::ExecutionOutcome;
using quillon::processor::ProcessResult;
using fakes::Act;
using fakes::Execution;
using fakes::ProgramFailure;
using fakes::ReceivedTransaction;
using fakes::Service;
using testing::HasSubstr;
using testing::StartsWith;

namespace bank = onchain::halvora_bank;

constexpr std::uint64_t kEpoch = 7;
constexpr std::uint64_t kTipLamports = 25'000;
constexpr std::int16_t kUserSlippage = 50;
constexpr std::uint16_t kQuotedSlippage = 30;
constexpr std::string_view kInternalKey = "internal-key";
const std::string kMaxRetries = "Failed to execute swap transaction after MAX retries";

solana::Pubkey address(std::uint8_t fill) { return solana::Pubkey::from_bytes(platform::Bytes(32, fill)); }

const solana::Pubkey kLookupTable = address(0x31);
const solana::Pubkey kRouteTable = address(0x32);  // the aggregator's own table
const solana::Pubkey kToken = address(0x33);
const solana::Pubkey kSetupProgram = address(0x34);
const solana::Pubkey kPool = address(0x35);
const std::string kRequestAddress = address(0x36).to_base58();

// The request-swap transaction is the only one calling the aggregator's program. It is
// simulated behind the largest limit and, in these tests, consumes 1,200,000 units, so packed
// again after the bundle simulation it carries a limit of 1,440,000.
constexpr std::uint64_t kMainUnits = 1'200'000;
bool is_main(const ReceivedTransaction& transaction) { return transaction.invokes(kAggregatorProgramId); }
bool is_repacked_main(const ReceivedTransaction& transaction) {
    return is_main(transaction) && transaction.compute_budget.unit_limit.value_or(1'400'000) != 1'400'000;
}
bool is_tip(const ReceivedTransaction& transaction) { return transaction.invokes(solana::kSystemProgramId); }

platform::Bytes swap_account(std::uint8_t direction) {
    const std::int64_t valid_till = platform::now_ms() / 1000 + 24 * 3600;
    auto data = processor_test::request_account(592, 1, 0, valid_till);
    data[320] = 0x40;  // amount 1,000,000
    data[321] = 0x42;
    data[322] = 0x0f;
    processor_test::put_text(data, 416, kToken.to_base58());
    data[544] = direction;
    data[552] = 0xe8;  // second amount 1,000
    data[553] = 0x03;
    return data;
}

nlohmann::json quote_reply(std::uint16_t slippage_bps) {
    return {{"inputMint", kToken.to_base58()},
            {"inAmount", "1000000"},
            {"outputMint", onchain::kUsdcMint.to_base58()},
            {"outAmount", "990000"},
            {"otherAmountThreshold", "980000"},
            {"swapMode", "ExactIn"},
            {"slippageBps", slippage_bps},
            {"priceImpactPct", "0.0100"},
            {"routePlan", nlohmann::json::array()},
            {"contextSlot", 77},
            {"timeTaken", 0.5}};
}

nlohmann::json instruction(const solana::Pubkey& program, const std::vector<std::pair<solana::Pubkey, bool>>& writable,
                           const platform::Bytes& data) {
    auto accounts = nlohmann::json::array();
    for (const auto& [key, is_writable] : writable) {
        accounts.push_back({{"pubkey", key.to_base58()}, {"isSigner", false}, {"isWritable", is_writable}});
    }
    return {{"programId", program.to_base58()}, {"accounts", accounts}, {"data", platform::base64_encode(data)}};
}

// A setup instruction and the swap through the vault's account and a pool; `swap_data` bytes of
// swap instruction data (a large one makes the request-swap transaction too large to send).
nlohmann::json swap_instructions_reply(const solana::Pubkey& vault, std::size_t swap_data = 3) {
    return {{"computeBudgetInstructions", nlohmann::json::array()},
            {"setupInstructions", {instruction(kSetupProgram, {{kPool, true}}, {})}},
            {"swapInstruction", instruction(kAggregatorProgramId, {{vault, true}, {kPool, true}}, platform::Bytes(swap_data, 7))},
            {"otherInstructions", nlohmann::json::array()},
            {"addressLookupTableAddresses", {kRouteTable.to_base58()}},
            {"prioritizationFeeLamports", 0},
            {"computeUnitLimit", 1400000}};
}

// One request, one fake network and the clients pointed at it. The step clock moves only when
// the road pauses, by the pause asked for, and pauses never sleep.
class Scenario {
public:
    // With `runtime`, the fake network executes every transaction in the real Solana runtime, with
    // stand-in programs at the bank's, the aggregator's and the setup program's ids and a keeper
    // holding 10 SOL to pay real fees and tips.
    Scenario(const std::string& amqp_url, const std::string& completion_exchange,
             std::chrono::milliseconds aggregator_timeout, bool runtime = false)
        : net(fakes::FakeNetworkOptions{.runtime = runtime}) {
        if (runtime) processor_test::seed_runtime(net, {bank::ID, kAggregatorProgramId, kSetupProgram});
        net.set_lookup_table(kLookupTable, {bank::ID, onchain::halvora_implementation_1::ID, solana::kTokenProgramId,
                                            solana::kToken2022ProgramId, solana::kSystemProgramId,
                                            solana::kAssociatedTokenProgramId, onchain::kUsdcMint, kToken,
                                            solana::kSysvarInstructionsId});
        net.set_lookup_table(kRouteTable, {kAggregatorProgramId, kSetupProgram, kPool});
        net.set_mint(onchain::kUsdcMint);
        net.set_mint(kToken);
        net.set_merkle_root_epoch(kEpoch);
        net.set_signature_reply(kRequestAddress, "Swap", fakes::signature_reply(kEpoch));
        net.set_merkle_root_reply(fakes::merkle_root_reply(kEpoch));
        net.set_quote_reply(quote_reply(kQuotedSlippage));
        net.set_execution(is_main, Execution{.units_consumed = kMainUnits});

        auto settings = processor_test::processor_settings(net, amqp_url, completion_exchange, kLookupTable);
        settings.exclude_dexes = {"dex-a", "dex-b"};
        auto made = processor_test::make_processor_clients(settings, checkpoints.sender(), aggregator_timeout);
        EXPECT_TRUE(made) << made.error().message;
        clients.emplace(std::move(*made));
        clients->jito_tip_floor->store(kTipLamports);
        net.set_swap_instructions_reply(swap_instructions_reply(vault()));

        request.type = TransactionExecutionRequestType::Swap;
        request.request_account_address = kRequestAddress;
        request.request_account_data = swap_account(1);
        request.user_slippage_settings = kUserSlippage;
        request.halvora_tx_hash = "halvora-hash-1";
        request.absolute_start_time_ms = 1'699'999'999'000;
    }

    const solana::Pubkey& vault() const { return clients->quote->vault_pda(); }
    static solana::Pubkey keeper() { return processor_test::test_keeper().keypair.pubkey(); }

    // Pauses end at once, as a real one ends when the stop token it was given fired.
    ProcessResult run(std::stop_token stop = {}) {
        auto inputs = clients->inputs([now = now_ms] { return *now; });
        inputs.stop = stop;
        inputs.outage_backoff = outage_backoff;
        inputs.time = processor_test::wall_time([now = now_ms] { return *now; },
                                                [this](std::chrono::nanoseconds duration, std::stop_token pause_stop) {
                                                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
                                                    pauses.push_back(ms);
                                                    if (pause_stop.stop_requested()) return false;
                                                    *now_ms += ms.count();
                                                    return true;
                                                });
        return quillon::processor::process_message(request, inputs);
    }

    // The spans the processor itself reports (the sending client reports its own beside them).
    processor_test::EventList processor_spans() {
        static const std::set<std::string> kNames = {"Deserializing request account data", "Get BLS signature",
                                                     "Get merkle root", "Verify if token has transfer tax extension",
                                                     "Get quote", "Craft swap transaction", "Send transaction"};
        processor_test::EventList out;
        for (auto& span : checkpoints.spans()) {
            if (kNames.contains(span.name)) out.push_back(std::move(span));
        }
        return out;
    }

    std::vector<std::string> quote_queries() const {
        std::vector<std::string> out;
        for (const auto& call : net.calls(Service::aggregator, "/quote")) out.push_back(call.request.query);
        return out;
    }

    // getAccountInfo reads of the token's mint account.
    std::size_t mint_reads() const {
        std::size_t reads = 0;
        for (const auto& call : net.calls(Service::rpc, "getAccountInfo")) {
            if (call.params.at(0) == kToken.to_base58()) ++reads;
        }
        return reads;
    }

    fakes::FakeNetwork net;
    processor_test::Checkpoints checkpoints;
    std::optional<processor_test::ProcessorClients> clients;
    TransactionExecutionRequest request;
    std::shared_ptr<std::int64_t> now_ms = std::make_shared<std::int64_t>(1'700'000'000'000);
    std::vector<std::chrono::milliseconds> pauses;
    std::size_t completions_read = 0;
    // The process-wide back-off, where a test hands the road one.
    std::function<std::chrono::milliseconds()> outage_backoff;
};

// Completion messages go to a recording publisher unless a test puts them on the test broker.
class SwapRoad : public testing::Test {
protected:
    std::unique_ptr<Scenario> scenario(std::chrono::milliseconds aggregator_timeout = 10s, bool runtime = false) {
        auto made = std::make_unique<Scenario>(completions_.url(), completions_.exchange(), aggregator_timeout, runtime);
        completions_.clients_made();
        return made;
    }
    // A scenario on the real runtime; none, and the test skipped, where it is not installed (it
    // must be under CI).
    std::unique_ptr<Scenario> runtime_scenario() {
        if (!processor_test::runtime_installed()) return nullptr;
        return scenario(10s, true);
    }
    std::optional<std::string> next_completion(Scenario& s) { return completions_.next(*s.clients, s.completions_read); }

    processor_test::CompletionMessages completions_;
};

void expect_sound(const ReceivedTransaction& transaction) {
    EXPECT_TRUE(transaction.signatures_verified);
    EXPECT_FALSE(transaction.fault) << transaction.fault_text;
}

std::vector<std::string> names_of(const processor_test::EventList& spans) {
    std::vector<std::string> names;
    for (const auto& span : spans) names.push_back(span.name);
    return names;
}

bool contains_bytes(const platform::Bytes& haystack, const platform::Bytes& needle) {
    return !std::ranges::search(haystack, needle).empty();
}

// The bank instruction data of the request buffer transaction carries the fill's calldata.
bool buffer_carries(const ReceivedTransaction& buffer, std::string_view fill_name) {
    const auto discriminator = onchain::start_instruction_data(fill_name);
    return std::ranges::any_of(buffer.instructions, [&](const solana::Instruction& instruction) {
        return instruction.program_id == bank::ID && contains_bytes(instruction.data, discriminator);
    });
}

TEST_F(SwapRoad, LandsOnTheFirstAttemptWithTheMerkleRootUpdateInTheBundle) {
    QUILLON_REQUIRE_BROKER(broker);
    completions_.on_broker(broker, "swap-completion");
    auto s = scenario();
    s->net.set_merkle_root_epoch(kEpoch - 1);
    test_support::LogCapture logs;
    auto result = s->run();

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    EXPECT_EQ(*result, ExecutionOutcome::success(*result->external_chain_tx_hash));
    const std::string signature = *result->external_chain_tx_hash;
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Executing swap transaction"));
    EXPECT_TRUE(
        logs.contains(spdlog::level::info, "Successfully executed swap transaction on Solana at this signature: " + signature));

    // The first quote asks for a dynamic slippage: USDC sold for the token, the venues left out,
    // and a route of no more accounts than the runtime's lock limit leaves beside the
    // transaction's own 19 (the setting is 64).
    EXPECT_EQ(s->quote_queries(),
              std::vector<std::string>{fmt::format(
                  "inputMint={}&outputMint={}&amount=1000000&dynamicSlippage=true&maxAccounts=45&excludeDexes=dex-a%2Cdex-b"
                  "&internal={}",
                  onchain::kUsdcMint.to_base58(), kToken.to_base58(), kInternalKey)});
    for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr(kInternalKey))) << line;

    // The swap instructions for that quote: the keeper swaps into the vault's token account.
    auto swap_calls = s->net.calls(Service::aggregator, "/swap-instructions");
    ASSERT_EQ(swap_calls.size(), 1u);
    EXPECT_EQ(swap_calls[0].request.query, fmt::format("internal={}", kInternalKey));
    const auto body = nlohmann::json::parse(swap_calls[0].request.body);
    EXPECT_EQ(body["userPublicKey"], processor_test::test_keeper().keypair.pubkey().to_base58());
    EXPECT_EQ(body["quoteResponse"]["slippageBps"], kQuotedSlippage);
    EXPECT_EQ(body["destinationTokenAccount"],
              solana::get_associated_token_address_with_program_id(s->vault(), kToken, solana::kTokenProgramId).to_base58());
    EXPECT_EQ(body["dynamicSlippage"], (nlohmann::json{{"minBps", nullptr}, {"maxBps", kQuotedSlippage}}));

    // The road's simulation: A, B, C and the request-swap transaction as crafted, no tip.
    auto simulated = s->net.simulated_bundles();
    ASSERT_GE(simulated.size(), 1u);
    ASSERT_EQ(simulated[0].size(), 4u);
    EXPECT_TRUE(is_main(simulated[0][3]));
    // Simulated behind the largest limit, so that the simulation measures what it consumes.
    EXPECT_EQ(simulated[0][3].compute_budget, (fakes::ComputeBudget{1'400'000, std::nullopt, {0}}));

    // The landing: A, B, C, the re-packed request-swap transaction, the tip.
    auto landed = s->net.landed_bundles();
    ASSERT_EQ(landed.size(), 1u);
    const auto& bundle = landed[0];
    ASSERT_EQ(bundle.size(), 5u);
    for (const auto& transaction : bundle) expect_sound(transaction);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(bundle[i].invokes(bank::ID)) << i;
        EXPECT_EQ(bundle[i].signature(), simulated[0][i].signature()) << i;
    }
    EXPECT_TRUE(buffer_carries(bundle[0], "initiate_flash_fill"));
    EXPECT_TRUE(is_repacked_main(bundle[3]));
    EXPECT_EQ(bundle[3].signature(), signature);
    EXPECT_EQ(*bundle[3].compute_budget.unit_limit, 1'440'000u);
    EXPECT_FALSE(bundle[3].compute_budget.unit_price);
    EXPECT_EQ(bundle[3].compute_budget.instruction_indexes, std::vector<std::size_t>{0});
    EXPECT_TRUE(bundle[3].invokes(kSetupProgram));
    ASSERT_TRUE(is_tip(bundle[4]));
    std::uint64_t tipped = 0;
    for (const auto& account : s->net.tip_accounts()) tipped += bundle[4].lamports_to(account);
    EXPECT_EQ(tipped, kTipLamports);

    auto message = next_completion(*s);
    ASSERT_TRUE(message);
    const auto completion = nlohmann::json::parse(*message);
    EXPECT_EQ(completion["transaction_hash"], signature);
    EXPECT_EQ(completion["type"], "Swap");
    EXPECT_EQ(completion["halvora_transaction_hash"], "halvora-hash-1");
    EXPECT_EQ(completion["retry_count"], 0);

    // No transfer-fee check when USDC is sold, no "Get merkle root" span on this road.
    auto spans = s->processor_spans();
    EXPECT_EQ(names_of(spans), (std::vector<std::string>{"Deserializing request account data", "Get BLS signature",
                                                         "Get quote", "Send transaction"}));
    for (const auto& span : spans) {
        EXPECT_EQ(span.error, std::nullopt) << span.name;
        EXPECT_EQ(span.parent_span_id, s->clients->job_span_id);
        EXPECT_FALSE(span.is_trace_terminating);
        EXPECT_EQ((*span.attributes)["intent"], "Swap");
    }
    EXPECT_EQ((*spans.back().attributes)["external_chain_tx_hash"], signature);
    EXPECT_TRUE(s->pauses.empty());
}

// Which fill the request buffer carries: the delegate fill only for a token with a transfer fee
// that the user sells; the mint is read for the check only when the user sells.
TEST_F(SwapRoad, TransferFeeOfTheSoldTokenChoosesTheFill) {
    enum class Mint { classic, fee_2022, plain_2022 };
    struct Case {
        const char* what;
        std::uint8_t direction;
        Mint mint;
        bool checked;
        bool delegate;
    };
    const Case cases[] = {
        {"token with a transfer fee sold", 0, Mint::fee_2022, true, true},
        {"classic token sold", 0, Mint::classic, true, false},
        {"Token-2022 without a fee sold", 0, Mint::plain_2022, true, false},
        {"token with a transfer fee bought", 1, Mint::fee_2022, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        s->request.request_account_data = swap_account(c.direction);
        if (c.mint != Mint::classic) {
            s->net.set_token_2022_mint(kToken, 6, c.mint == Mint::fee_2022 ? std::optional<std::uint16_t>(100) : std::nullopt);
        }
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->external_chain_tx_hash);

        auto spans = s->processor_spans();
        const auto checks = std::ranges::count(names_of(spans), "Verify if token has transfer tax extension");
        EXPECT_EQ(checks, c.checked ? 1 : 0);
        for (const auto& span : spans) EXPECT_EQ(span.error, std::nullopt) << span.name;
        // The check's own read, beside the mint-program read of the fill.
        EXPECT_EQ(s->mint_reads(), c.checked ? 2u : 1u);

        auto landed = s->net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        ASSERT_EQ(landed[0].size(), 3u);
        EXPECT_TRUE(buffer_carries(landed[0][0], c.delegate ? "initiate_delegate_fill" : "initiate_flash_fill"));
        EXPECT_FALSE(buffer_carries(landed[0][0], c.delegate ? "initiate_flash_fill" : "initiate_delegate_fill"));
        // A delegate fill swaps on the vault's accounts, which need no setup.
        EXPECT_EQ(landed[0][1].invokes(kSetupProgram), !c.delegate);
        const auto body = nlohmann::json::parse(s->net.calls(Service::aggregator, "/swap-instructions").at(0).request.body);
        EXPECT_EQ(body["userPublicKey"],
                  (c.delegate ? s->vault() : processor_test::test_keeper().keypair.pubkey()).to_base58());
        ASSERT_TRUE(next_completion(*s));
    }
}

// The slippage part of a quote query: "dynamic", or the fixed basis points.
std::string slippage_of(const std::string& query) {
    if (query.find("dynamicSlippage=true") != std::string::npos) return "dynamic";
    const auto at = query.find("slippageBps=");
    if (at == std::string::npos) return "none";
    return query.substr(at + 12, query.find('&', at) - at - 12);
}

std::string max_accounts_of(const std::string& query) {
    const auto at = query.find("maxAccounts=");
    return query.substr(at + 12, query.find('&', at) - at - 12);
}

std::vector<std::string> repeated(std::size_t count, std::string text) { return std::vector<std::string>(count, text); }

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST_F(SwapRoad, AttemptLoopCountsPausesAndWidens) {
    const auto slippage_exceeded = [] {
        Execution refused;
        refused.failure = ProgramFailure{kAggregatorProgramId, static_cast<std::uint32_t>(kAggregatorSlippageExceededCode)};
        return refused;
    }();
    struct Case {
        const char* what;
        std::function<void(Scenario&)> arrange;
        std::int16_t user_slippage;
        std::vector<std::string> slippages;    // of every quote, in order
        std::vector<std::string> max_accounts;  // of every quote, in order; empty: all 45
        std::size_t pauses;
        bool lands;  // otherwise the attempts are used up
        std::vector<std::string> warnings = {};
    };
    const std::vector<Case> cases = {
        {"quote failing every time",
         [](Scenario& s) { s.net.aggregator().set_standing("/quote", Act::status(500, "down")); }, kUserSlippage,
         repeated(20, "dynamic"), {}, 20, false},
        {"failed quotes and failed landings share one counter",
         [](Scenario& s) {
             s.net.aggregator().script("/quote", fakes::times(10, Act::status(500, "down")));
             Execution never;
             never.lands = false;
             s.net.set_execution(is_repacked_main, never);
         },
         kUserSlippage, joined(repeated(11, "dynamic"), repeated(9, "30")), {}, 20, false},
        {"request-swap transaction too large, then refused by the aggregator as too large",
         [](Scenario& s) {
             s.net.aggregator().script("/swap-instructions",
                                       {Act::result(swap_instructions_reply(s.vault(), 1200)),
                                        Act::status(400, "VersionedTransaction too large: 1290 > 1232")});
         },
         kUserSlippage, {"dynamic", "30", "30"}, {"45", "40", "35"}, 2, true,
         {"Reducing max accounts by 5 due to VersionedTransaction too large error, current max accounts to reduce: 5",
          "Reducing max accounts by 5 due to VersionedTransaction too large error, current max accounts to reduce: 10"}},
        {"slippage exceeded once, below the user's slippage",
         [&](Scenario& s) { s.net.script_execution(is_repacked_main, {slippage_exceeded}); }, kUserSlippage,
         {"dynamic", "40"}, {}, 0, true},
        {"slippage exceeded once, above the user's slippage",
         [&](Scenario& s) { s.net.script_execution(is_repacked_main, {slippage_exceeded}); }, 35, {"dynamic", "35"}, {},
         0, true},
        // Twenty attempts at once, then every further one counted and paused.
        {"slippage exceeded on every attempt",
         [&](Scenario& s) { s.net.set_execution(is_repacked_main, slippage_exceeded); }, kUserSlippage,
         joined({"dynamic"}, repeated(39, "40")), {}, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        s->request.user_slippage_settings = c.user_slippage;
        c.arrange(*s);
        test_support::LogCapture logs;
        auto result = s->run();

        const auto queries = s->quote_queries();
        std::vector<std::string> slippages, max_accounts;
        for (const auto& query : queries) {
            slippages.push_back(slippage_of(query));
            max_accounts.push_back(max_accounts_of(query));
        }
        EXPECT_EQ(slippages, c.slippages);
        EXPECT_EQ(max_accounts, c.max_accounts.empty() ? repeated(c.slippages.size(), "45") : c.max_accounts);
        EXPECT_EQ(s->pauses, std::vector<std::chrono::milliseconds>(c.pauses, 200ms));
        for (const auto& line : c.warnings) EXPECT_TRUE(logs.contains(spdlog::level::warn, line)) << line;

        auto spans = s->processor_spans();
        ASSERT_FALSE(spans.empty());
        if (c.lands) {
            ASSERT_TRUE(result) << result.error().message;
            ASSERT_TRUE(result->external_chain_tx_hash);
            EXPECT_EQ(s->net.landed_bundles().size(), 1u);
            EXPECT_EQ((*spans.back().attributes)["external_chain_tx_hash"], *result->external_chain_tx_hash);
            ASSERT_TRUE(next_completion(*s));
        } else {
            ASSERT_FALSE(result) << "outcome: " << result->termination_reason.value_or("success");
            EXPECT_EQ(result.error().message, kMaxRetries);
            EXPECT_TRUE(s->net.landed_bundles().empty());
            EXPECT_EQ(spans.back().name, "Send transaction");
            EXPECT_EQ(spans.back().error, kMaxRetries);
            // The text is the span's and the failure's, never a log line of its own.
            EXPECT_FALSE(logs.contains(kMaxRetries));
        }
    }
}

// A route whose request-swap transaction fits the packet as crafted but not once packed again
// with its compute-unit limit (about 40 bytes more) is too large: the next quote asks for fewer
// accounts, and the smaller route lands. The fake network refuses any transaction over 1232 bytes,
// so a route sent on would fail at landing and be quoted again with the same accounts.
TEST_F(SwapRoad, RouteThatFitsOnlyWithoutItsComputeUnitLimitIsQuotedAgainOverFewerAccounts) {
    // The size of the request-swap transaction of the standard route (3 bytes of swap data)
    // without its compute-unit limit, from a run that lands it: it is simulated with the limit,
    // which takes the compute-budget program's key (32 bytes) and the instruction (8 bytes).
    std::size_t standard_size = 0;
    {
        auto s = scenario();
        ASSERT_TRUE(s->run());
        const auto simulated = s->net.simulated_bundles();
        ASSERT_FALSE(simulated.empty());
        ASSERT_TRUE(simulated[0].back().transaction);
        ASSERT_EQ(simulated[0].back().compute_budget.instruction_indexes, std::vector<std::size_t>{0});
        standard_size = simulated[0].back().transaction->wire_size() - 40;
        ASSERT_TRUE(next_completion(*s));
    }
    ASSERT_LT(standard_size, 1000u);
    for (const std::size_t crafted_size : {std::size_t{1193}, std::size_t{1210}, std::size_t{1231}}) {
        SCOPED_TRACE(crafted_size);
        // Swap data of more than 127 bytes takes a second length byte.
        const std::size_t swap_data = 3 + crafted_size - standard_size - 1;
        auto s = scenario();
        s->net.aggregator().script("/swap-instructions", Act::result(swap_instructions_reply(s->vault(), swap_data)));
        test_support::LogCapture logs;
        auto result = s->run();

        ASSERT_TRUE(result) << result.error().message;
        std::vector<std::string> max_accounts;
        for (const auto& query : s->quote_queries()) max_accounts.push_back(max_accounts_of(query));
        EXPECT_EQ(max_accounts, (std::vector<std::string>{"45", "40"}));
        // The size named is the landed form's: the crafted size plus the compute-budget program's
        // key (32 bytes) and the limit instruction (8 bytes).
        EXPECT_TRUE(logs.contains(spdlog::level::warn,
                                  fmt::format("Failed to craft request swap transaction due to: VersionedTransaction "
                                              "too large, transaction size: {}",
                                              crafted_size + 40)));
        EXPECT_TRUE(logs.contains(
            spdlog::level::warn,
            "Reducing max accounts by 5 due to VersionedTransaction too large error, current max accounts to reduce: 5"));
        // The oversized route was never simulated nor sent, and what landed fits the packet.
        for (const auto& bundle : s->net.simulated_bundles()) {
            for (const auto& transaction : bundle) EXPECT_FALSE(transaction.fault) << transaction.fault_text;
        }
        for (const auto& bundle : s->net.submitted_bundles()) EXPECT_FALSE(bundle.refusal) << *bundle.refusal;
        const auto landed = s->net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        for (const auto& transaction : landed[0]) {
            ASSERT_TRUE(transaction.transaction);
            EXPECT_LE(transaction.transaction->wire_size(), solana::kMaxTransactionWireSize);
        }
        EXPECT_EQ(s->pauses, std::vector<std::chrono::milliseconds>{200ms});
        ASSERT_TRUE(next_completion(*s));
    }
}

// The aggregator's own table with the program, the setup program, the pool and `count` further
// pool accounts of large routes.
std::vector<solana::Pubkey> route_table_with(std::size_t count) {
    std::vector<solana::Pubkey> addresses{kAggregatorProgramId, kSetupProgram, kPool};
    for (std::size_t i = 0; i < count; ++i) {
        addresses.push_back(solana::Pubkey{platform::sha256(platform::as_bytes(fmt::format("route pool {}", i)))});
    }
    return addresses;
}

// A route of `accounts` distinct accounts: the aggregator's program over the vault's account and
// further pool accounts from its table, no setup.
nlohmann::json route_of(const solana::Pubkey& vault, const std::vector<solana::Pubkey>& table, std::size_t accounts) {
    std::vector<std::pair<solana::Pubkey, bool>> metas{{vault, true}};
    for (std::size_t i = 0; i + 2 < accounts; ++i) metas.emplace_back(table.at(3 + i), true);
    auto reply = swap_instructions_reply(vault);
    reply["setupInstructions"] = nlohmann::json::array();
    reply["swapInstruction"] = instruction(kAggregatorProgramId, metas, platform::Bytes(3, 7));
    return reply;
}

// The runtime locks at most 64 distinct accounts per transaction, those loaded from tables
// included. The request-swap transaction holds 19 of its own besides the route (one of them, the
// vault's, shared with it), so the quote asks for 45 accounts however high the setting is. An
// aggregator that counts a route's accounts short is refused by the chain for too many locks,
// and the next quote asks for 5 fewer, within the swap's bounded attempts.
TEST_F(SwapRoad, RouteIsQuotedWithinTheAccountLockLimit) {
    struct Case {
        const char* what;
        std::size_t longest_route;  // the aggregator's best route
        std::size_t excess;         // accounts a route has beyond the quote's maxAccounts
        std::vector<std::string> max_accounts;  // of every quote, in order
        bool lands;
    };
    std::vector<std::string> down_to_zero;
    for (int budget = 45; down_to_zero.size() < 20; budget = std::max(0, budget - 5)) {
        down_to_zero.push_back(std::to_string(budget));
    }
    const Case cases[] = {
        {"route of 60 accounts, cut to the budget", 60, 0, {"45"}, true},
        {"route 10 accounts over maxAccounts", 60, 10, {"45", "40", "35"}, true},
        {"route of 60 accounts whatever the quote asks", 60, 60, down_to_zero, false},
    };
    const auto table = route_table_with(70);
    // On the fake's own execution, and on the real runtime where it is installed.
    for (const bool runtime : {false, true}) {
        if (runtime && !fakes::LiteSvmRuntime::available()) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, runtime ? ", on the runtime" : ""));
            auto s = scenario(10s, runtime);
            s->net.set_lookup_table(kRouteTable, table);
            auto last_max_accounts = std::make_shared<std::atomic<std::size_t>>(0);
            s->net.aggregator().set_standing("/quote", Act::decided_by([last_max_accounts](const fakes::Call& call) {
                *last_max_accounts = std::stoul(max_accounts_of(call.request.query));
                return Act::result(quote_reply(kQuotedSlippage));
            }));
            s->net.aggregator().set_standing(
                "/swap-instructions",
                Act::decided_by([&, last_max_accounts, vault = s->vault()](const fakes::Call&) {
                    return Act::result(route_of(vault, table, std::min(c.longest_route, *last_max_accounts + c.excess)));
                }));
            test_support::LogCapture logs;
            auto result = s->run();

            std::vector<std::string> max_accounts;
            for (const auto& query : s->quote_queries()) max_accounts.push_back(max_accounts_of(query));
            EXPECT_EQ(max_accounts, c.max_accounts);
            EXPECT_EQ(s->pauses.size(), c.max_accounts.size() - (c.lands ? 1 : 0));
            // Each refused route was simulated, refused for its locks and never sent. (The sending
            // client simulates the landing bundle, with its tip, once more.)
            std::vector<std::vector<ReceivedTransaction>> simulated;
            for (auto& bundle : s->net.simulated_bundles()) {
                if (is_main(bundle.back())) simulated.push_back(std::move(bundle));
            }
            ASSERT_EQ(simulated.size(), c.max_accounts.size());
            for (std::size_t i = 0; i + 1 < simulated.size(); ++i) {
                EXPECT_EQ(simulated[i].back().fault, fakes::TransactionFault::too_many_account_locks) << i;
            }
            if (simulated.size() > 1) {
                EXPECT_TRUE(logs.contains(
                    spdlog::level::warn,
                    "Reducing max accounts by 5 due to too many account locks, current max accounts to reduce: 5"));
            }
            if (c.lands) {
                ASSERT_TRUE(result) << result.error().message;
                ASSERT_TRUE(result->external_chain_tx_hash);
                const auto landed = s->net.landed_bundles();
                ASSERT_EQ(landed.size(), 1u);
                for (const auto& transaction : landed[0]) expect_sound(transaction);
                std::set<solana::Pubkey> locked(landed[0][1].account_keys.begin(), landed[0][1].account_keys.end());
                EXPECT_LE(locked.size(), 64u);
                ASSERT_TRUE(next_completion(*s));
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message, kMaxRetries);
                EXPECT_TRUE(s->net.submitted_bundles().empty());
            }
        }
    }
}

// ---- on the real runtime --------------------------------------------------------------------------

// Every transaction of the landing path executes in the runtime: signatures, tables, locks,
// compute budget, and the keeper paying real fees and the tip.
TEST_F(SwapRoad, LandsThroughTheRuntimeWithTheKeeperPaying) {
    auto s = runtime_scenario();
    if (!s) GTEST_SKIP() << "LiteSVM is not installed";
    auto result = s->run();

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    const auto landed = s->net.landed_bundles();
    ASSERT_EQ(landed.size(), 1u);
    ASSERT_EQ(landed[0].size(), 3u);
    EXPECT_EQ(landed[0][1].signature(), *result->external_chain_tx_hash);
    EXPECT_GE(s->net.runtime_executions(), 3u * 3u) << "the road's simulation, the sender's and the landing";
    EXPECT_EQ(processor_test::tips_received(s->net), kTipLamports);
    // Three signatures at 5,000 lamports, the tip, and the buffer's priority fee.
    const auto spent = processor_test::keeper_spent(s->net);
    EXPECT_GT(spent, 3 * 5'000 + kTipLamports);
    EXPECT_LT(spent, 3 * 5'000 + kTipLamports + 1'000'000);
    ASSERT_TRUE(next_completion(*s));
}

// A keeper that cannot pay the tip: the runtime refuses the bundle's tip transfer in every
// simulation before a send, nothing lands and nothing is spent.
TEST_F(SwapRoad, DryKeeperLandsNothingOnTheRuntime) {
    auto s = runtime_scenario();
    if (!s) GTEST_SKIP() << "LiteSVM is not installed";
    s->net.set_account(Scenario::keeper(), fakes::ChainAccount{solana::kSystemProgramId, {}, 0});
    const auto seeded = *s->net.balance(Scenario::keeper());
    s->clients->jito_tip_floor->store(seeded);
    auto result = s->run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kMaxRetries);
    EXPECT_TRUE(s->net.landed_bundles().empty());
    EXPECT_EQ(*s->net.balance(Scenario::keeper()), seeded);
    EXPECT_EQ(processor_test::tips_received(s->net), 0u);
}

// Every attempt starts 200 ms (of the step clock) after the failed one before it.
TEST_F(SwapRoad, FailedQuotesAreReportedOneAttemptApart) {
    auto s = scenario();
    s->net.aggregator().set_standing("/quote", Act::status(500, "down"));
    test_support::LogCapture logs;
    const std::int64_t start = *s->now_ms;
    auto result = s->run();
    ASSERT_FALSE(result);

    auto spans = s->processor_spans();
    ASSERT_EQ(spans.size(), 2u + 20u + 1u);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto& quote = spans[2 + i];
        EXPECT_EQ(quote.name, "Get quote");
        EXPECT_EQ(quote.started_at_ms, start + 200 * static_cast<std::int64_t>(i));
        ASSERT_TRUE(quote.error);
        EXPECT_THAT(*quote.error, StartsWith("Failed to get solana quote due to: Request failed with status 500"));
    }
    EXPECT_EQ(spans.back().started_at_ms, start + 200 * 20);
    EXPECT_EQ(logs.count("Failed to get solana quote due to: "), 20u);
}

// A silent aggregator costs an attempt per request, each after the request's deadline.
TEST_F(SwapRoad, SilentAggregatorCostsOneAttemptPerRequest) {
    // Long enough that the answered calls after the silent ones never run into it on a loaded
    // machine.
    constexpr auto kDeadline = 2s;
    auto s = scenario(kDeadline);
    s->net.aggregator().script("/quote", Act::never_answer());
    s->net.aggregator().script("/swap-instructions", Act::never_answer());
    const auto started = std::chrono::steady_clock::now();
    auto result = s->run();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->external_chain_tx_hash);
    EXPECT_GE(elapsed, 2 * kDeadline);
    // Far below the aggregator client's own 30 s limit per call, so the request's deadline was
    // the one applied; the margin above the two deadlines is for a loaded machine.
    EXPECT_LT(elapsed, 20s);
    EXPECT_EQ(s->pauses.size(), 2u);
    auto spans = s->processor_spans();
    std::vector<std::pair<std::string, bool>> steps;
    for (const auto& span : spans) steps.emplace_back(span.name, span.error.has_value());
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, bool>>{{"Deserializing request account data", false},
                                                                 {"Get BLS signature", false},
                                                                 {"Get quote", true},
                                                                 {"Get quote", false},
                                                                 {"Craft swap transaction", true},
                                                                 {"Get quote", false},
                                                                 {"Send transaction", false}}));
    ASSERT_TRUE(next_completion(*s));
}

// The checkpoint channel's receiver is gone: every step's hand-over fails, with the step's own
// text, and the road lands all the same.
TEST_F(SwapRoad, ClosedCheckpointChannelChangesNoResult) {
    auto s = scenario();
    s->request.request_account_data = swap_account(0);
    s->net.aggregator().script("/quote", Act::status(500, "down"));
    s->net.aggregator().script("/swap-instructions", Act::status(500, "down"));
    s->checkpoints.close();
    test_support::LogCapture logs;
    auto result = s->run();

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->external_chain_tx_hash);
    for (const char* text : {
             "[Event] Failed to send account data deserialization event to publisher due to: channel closed",
             "[Event] Failed to send BLS signature retrieval event to publisher due to: channel closed",
             "[Event] Failed to send token has transfer tax extension verification event to publisher due to: channel "
             "closed",
             "[Event] Failed to send failed to get quote event to publisher due to: channel closed",
             "[Event] Failed to send get quote event to publisher due to: channel closed",
             "[Event] Failed to send failed swap transaction crafting event to publisher due to: channel closed",
             "[Event] Failed to send swap transaction sending event to publisher due to: channel closed",
         }) {
        EXPECT_TRUE(logs.contains(spdlog::level::err, text)) << text;
    }
    ASSERT_TRUE(next_completion(*s));
}

// A stopping service cuts the pause short: the road hands its stop token to the pause between
// attempts, and a pause ended by it sends the request back to the queue at once.
TEST_F(SwapRoad, StopEndsThePauseBetweenAttempts) {
    auto s = scenario();
    s->net.aggregator().set_standing("/quote", Act::status(500, "down"));
    std::stop_source stop;
    stop.request_stop();
    auto result = s->run(stop.get_token());
    EXPECT_EQ(s->pauses, std::vector<std::chrono::milliseconds>{200ms}) << "one pause, cut short by the stop";
    EXPECT_EQ(*s->now_ms, 1'700'000'000'000) << "the pause took no time";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Swap attempts stopped before the next attempt");
    EXPECT_EQ(s->quote_queries().size(), 1u);
}

// Every way the road ends short of a landing.
TEST_F(SwapRoad, OutcomeOfEveryFailure) {
    // How many quote requests the road made.
    struct Quotes {
        std::size_t quotes = 0;
    };
    using Row = processor_test::OutcomeRow<std::function<void(Scenario&)>, Quotes>;
    using processor_test::Ends;
    using Code = platform::ErrorCode;

    const std::string account = "Deserializing request account data";
    const std::string signature = "Get BLS signature";
    const std::string quote = "Get quote";
    const std::string check_failed = "!Verify if token has transfer tax extension";
    const std::string bank_error = "Halvora bank program error: ExpiredRequest (code: 6002)";
    const std::string calldata = "Failed to craft execute swap instruction for calldata due to: ";
    const auto bank_fails = [] {
        Execution failing;
        failing.failure = ProgramFailure{bank::ID, 6002, std::nullopt};
        return failing;
    }();
    const auto mint_text = [](std::string_view text, std::uint8_t direction) {
        return [text = std::string(text), direction](Scenario& s) {
            s.request.request_account_data = swap_account(direction);
            std::fill_n(s.request.request_account_data.begin() + 416, 128, 0);
            processor_test::put_text(s.request.request_account_data, 416, text);
        };
    };

    const std::vector<Row> rows = {
        {.name = "signature service down",
         .arrange = [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::status(500, "down")); },
         .ends = Ends::retriable,
         .text = "Failed to get signatures from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, "!Get BLS signature"},
         .decided_by = Code::unavailable},
        {.name = "no user slippage",
         .arrange = [](Scenario& s) { s.request.user_slippage_settings.reset(); },
         .ends = Ends::terminal,
         .text = "Swap request has no user slippage settings",
         .spans = {account, signature}},
        // The request's own bytes fail every delivery alike: they end the request.
        {.name = "mint text not UTF-8",
         .arrange = mint_text("\xff\xfe", 0),
         .ends = Ends::terminal,
         .text = "Invalid String",
         .logged = false,
         .spans = {account, signature}},
        {.name = "mint text of a sold token not an address",
         .arrange = mint_text("0OIl", 0),
         .ends = Ends::terminal,
         .text = "Failed to verify if token has transfer tax extension due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, check_failed}},
        {.name = "mint text of a bought token not an address",
         .arrange = mint_text("0OIl", 1),
         .ends = Ends::terminal,
         .text = calldata + "Invalid token mint address: ",
         .text_is_prefix = true,
         .logged = false,
         .spans = {account, signature},
         .decided_by = Code::invalid_request},
        {.name = "request address not an address",
         .arrange = [](Scenario& s) {
             s.request.request_account_address = "0OIl";
             s.net.set_signature_reply("0OIl", "Swap", fakes::signature_reply(kEpoch));
         },
         .ends = Ends::terminal,
         .text = calldata + "Invalid request account address: ",
         .text_is_prefix = true,
         .logged = false,
         .spans = {account, signature},
         .decided_by = Code::invalid_request},
        {.name = "sold token's mint account missing",
         .arrange = [](Scenario& s) {
             s.request.request_account_data = swap_account(0);
             s.net.remove_account(kToken);
         },
         .ends = Ends::retriable,
         .text = "Failed to verify if token has transfer tax extension due to: Rpc account info for token mint not found",
         .spans = {account, signature, check_failed}},
        {.name = "request buffers not crafted",
         .arrange = [](Scenario& s) {
             s.net.rpc().script("getLatestBlockhash", Act::own_answer());
             s.net.rpc().set_standing("getLatestBlockhash", Act::rpc_error(-32005, "node is behind"));
         },
         .ends = Ends::retriable,
         .text = "Failed to craft create or append merkle proof hashes buffer transaction due to: Failed to pack create or "
         "append buffer instruction due to: RPC response error -32005: node is behind",
         .spans = {account, signature},
         .decided_by = Code::unavailable},
        {.name = "sold token's program not read",
         .arrange = [](Scenario& s) {
             s.request.request_account_data = swap_account(1);
             s.net.rpc().set_standing("getAccountInfo", Act::status(503));
         },
         .ends = Ends::retriable,
         .text = calldata,
         .text_is_prefix = true,
         .logged = false,
         .spans = {account, signature},
         .decided_by = Code::unavailable},
        {.name = "request proof too deep for a packet",
         .arrange = [](Scenario& s) {
             s.net.set_merkle_root_epoch(kEpoch - 1);
             s.net.set_signature_reply(kRequestAddress, "Swap", fakes::signature_reply(kEpoch, 60));
         },
         .ends = Ends::terminal,
         .text = "Failed to craft create or append merkle proof hashes buffer transaction due to: Request buffer "
                 "transaction 1 of 3 is 1327 bytes, over the 1232-byte packet limit",
         .spans = {account, signature},
         .decided_by = Code::too_large},
        {.name = "merkle-root update's proof too deep for a packet",
         .arrange = [](Scenario& s) {
             s.net.set_merkle_root_epoch(kEpoch - 1);
             s.net.set_merkle_root_reply(fakes::merkle_root_reply(kEpoch, 26));
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root buffer transactions due to: Merkle proof buffer transaction 1 of 1 "
                 "is 1251 bytes, over the 1232-byte packet limit",
         .spans = {account, signature},
         .decided_by = Code::internal},
        {.name = "bundle simulation call failed",
         .arrange = [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::rpc_error(-32000, "overloaded")); },
         .ends = Ends::retriable,
         .text = "Jito bundle simulation failed: ",
         .text_is_prefix = true,
         .spans = {account, signature, quote},
         .also = {.quotes = 1}},
        {.name = "bundle simulation failed with a bank error",
         .arrange = [&](Scenario& s) { s.net.script_execution(is_main, {bank_fails}); },
         .ends = Ends::terminal,
         .text = bank_error,
         .logged = false,
         .spans = {account, signature, quote},
         .other_errors = {"Terminal bank program error detected during swap bundle simulation: " + bank_error},
         .also = {.quotes = 1}},
        {.name = "no tip account",
         .arrange = [](Scenario& s) {
             auto& c = *s.clients;
             c.crafting.emplace(c.keeper, *c.rpc, c.quote, std::vector<std::string>{}, c.jito_tip_floor);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft jito tip transaction due to: No jito tip account found",
         .spans = {account, signature, quote},
         .decided_by = Code::internal,
         .also = {.quotes = 1}},
        {.name = "bank error at landing",
         .arrange = [&](Scenario& s) { s.net.script_execution(is_main, {Execution{}, bank_fails}); },
         .ends = Ends::terminal,
         .text = bank_error,
         .logged = false,
         .spans = {account, signature, quote},
         .other_errors = {"Terminal bank program error during swap send: " + bank_error},
         .also = {.quotes = 1}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = scenario();
        row.arrange(*s);
        test_support::LogCapture logs;
        auto result = s->run();

        processor_test::expect_outcome(row, result, logs, s->processor_spans());
        EXPECT_EQ(s->quote_queries().size(), row.also.quotes);
        EXPECT_TRUE(s->pauses.empty());
        EXPECT_TRUE(s->net.landed_bundles().empty());
        EXPECT_EQ(processor_test::oversized_transactions_received(s->net), 0u) << "nothing over a packet is sent";
    }
}

// The slippage cap widens by 10 after every bundle that did not land, up to the largest value;
// only the first twenty such attempts go again at once.
TEST(SwapAttempts, NotLandedWidensTheCapAndIsCountedPastTwenty) {
    quillon::processor::SwapAttempts attempts;
    attempts.quoted(65'520);
    using quillon::processor::NextAttempt;
    EXPECT_EQ(attempts.not_landed(), NextAttempt::at_once);
    EXPECT_EQ(attempts.slippage_cap, 65'530);
    EXPECT_EQ(attempts.not_landed(), NextAttempt::at_once);
    EXPECT_EQ(attempts.slippage_cap, 65'535);
    for (int i = 2; i < 20; ++i) EXPECT_EQ(attempts.not_landed(), NextAttempt::at_once);
    EXPECT_EQ(attempts.slippage_cap, 65'535);
    EXPECT_EQ(attempts.counted_failures, 0u);
    EXPECT_EQ(attempts.not_landed(), NextAttempt::after_pause);
    EXPECT_EQ(attempts.counted_failures, 1u);
}

// An attempt that failed because a service did not answer waits the process-wide back-off before
// the next one; any other failed attempt waits the usual pause. The attempts are counted as ever.
TEST_F(SwapRoad, AttemptsAfterAServiceDidNotAnswerWaitTheProcessWideBackOff) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::function<void(Scenario&)> arrange;
        std::vector<milliseconds> pauses;
        milliseconds aggregator_timeout = 10s;
    };
    // The node answers getLatestBlockhash "behind" once, at the first read for which `now` holds.
    const auto node_behind_once_when = [](std::function<bool(Scenario&)> now) {
        return [now = std::move(now)](Scenario& s) {
            auto failed = std::make_shared<std::atomic<bool>>(false);
            s.net.rpc().set_standing("getLatestBlockhash", Act::decided_by([&s, now, failed](const fakes::Call&) {
                                         if (!now(s) || failed->exchange(true)) return Act::own_answer();
                                         return Act::rpc_error(-32005, "node is behind");
                                     }));
        };
    };
    const auto calls = [](Scenario& s, Service service, std::string_view route) {
        return s.net.calls(service, std::string(route)).size();
    };
    const std::vector<Case> cases = {
        {"the aggregator answers 429 three times",
         [](Scenario& s) {
             s.net.aggregator().script("/quote", fakes::times(3, Act::status(429, R"({"error":"slow down"})")));
         },
         {1000ms, 2000ms, 4000ms}},
        {"the engines answer 429 to two submissions",
         [](Scenario& s) {
             s.net.jito().script("sendBundle", fakes::times(2, Act::status(429, R"({"error":"rate limited"})")));
         },
         {1000ms, 2000ms}},
        {"the aggregator refuses one quote", [](Scenario& s) { s.net.aggregator().script("/quote", Act::status(400, "no route")); },
         {200ms}},
        // The crafting of the request-swap transaction and its re-pack call the aggregator and
        // the node: when those do not answer, the next attempt waits the back-off too.
        {"the aggregator answers 503 to two swap-instruction requests",
         [](Scenario& s) {
             s.net.aggregator().script("/swap-instructions", fakes::times(2, Act::status(503, "unavailable")));
         },
         {1000ms, 2000ms}},
        {"the aggregator leaves one swap-instruction request unanswered",
         [](Scenario& s) { s.net.aggregator().script("/swap-instructions", Act::never_answer()); },
         {1000ms},
         2s},
        {"the node is behind when the request-swap transaction is packed",
         node_behind_once_when([calls](Scenario& s) { return calls(s, Service::aggregator, "/swap-instructions") == 1; }),
         {1000ms}},
        {"the node is behind when the request-swap transaction is packed again after the simulation",
         node_behind_once_when([calls](Scenario& s) { return calls(s, Service::rpc, "simulateBundle") == 1; }),
         {1000ms}},
        {"the aggregator refuses one swap-instruction request",
         [](Scenario& s) { s.net.aggregator().script("/swap-instructions", Act::status(400, "no route")); },
         {200ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario(c.aggregator_timeout);
        auto backoff = std::make_shared<quillon::runtime::RetryBackoff>();
        s->outage_backoff = [backoff] { return backoff->failed(); };
        c.arrange(*s);
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(result->external_chain_tx_hash);
        EXPECT_EQ(s->pauses, c.pauses);
    }
}

// Block engines answering 429 for 20 seconds: with the back-off the swap sends them a handful of
// bundles and lands once they answer; with its usual pause it would send one every 200 ms and use
// its attempts up within the storm.
TEST_F(SwapRoad, AnEngineStormCostsAFewSubmissionsWithTheBackOff) {
    for (const bool backed_off : {true, false}) {
        SCOPED_TRACE(backed_off ? "with the back-off" : "with the usual pause");
        auto s = scenario();
        if (backed_off) {
            auto backoff = std::make_shared<quillon::runtime::RetryBackoff>();
            s->outage_backoff = [backoff] { return backoff->failed(); };
        }
        const std::int64_t storm_ends = *s->now_ms + 20'000;
        s->net.jito().set_standing("sendBundle", Act::decided_by([now = s->now_ms, storm_ends](const fakes::Call&) {
                                       return *now < storm_ends ? Act::status(429, R"({"error":"rate limited"})")
                                                                : Act::own_answer();
                                   }));
        auto result = s->run();
        const auto submissions = s->net.calls(Service::jito, "sendBundle").size();
        if (backed_off) {
            ASSERT_TRUE(result) << result.error().message;
            // Refused at 0, 1, 3, 7 and 15 s; taken at 31 s.
            EXPECT_EQ(submissions, 6u);
            EXPECT_EQ(s->pauses, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(submissions, 20u);
        }
    }
}

}  // namespace
