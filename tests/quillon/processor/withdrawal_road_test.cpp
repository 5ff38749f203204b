// The withdrawal road through process_message, against the fake network and the test broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/transaction_execution_struct.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "platform/runtime.hpp"
#include "quillon/processor/process_message.hpp"
#include "solana/programs.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_clients.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/broker.hpp"
#include "fakes/fake_network.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using quillon::processor::ExecutionOutcome;
using quillon::processor::ProcessResult;
using test_support::Act;
using test_support::Execution;
using test_support::ProgramFailure;
using test_support::ReceivedTransaction;
using test_support::Service;
using testing::HasSubstr;
using testing::StartsWith;

namespace bank = onchain::halvora_bank;

constexpr std::uint64_t kEpoch = 7;
constexpr std::uint64_t kTipLamports = 25'000;

solana::Pubkey address(std::uint8_t fill) { return solana::Pubkey::from_bytes(platform::Bytes(32, fill)); }

const solana::Pubkey kLookupTable = address(0x21);
const solana::Pubkey kMint = address(0x22);
const solana::Pubkey kRecipient = address(0x23);
const std::string kRequestAddress = address(0x24).to_base58();

// The withdrawal request's main transaction is the only one creating token accounts.
bool is_main(const ReceivedTransaction& transaction) {
    return transaction.invokes(solana::kAssociatedTokenProgramId);
}

// The tip is the only transaction with a top-level system transfer.
bool is_tip(const ReceivedTransaction& transaction) { return transaction.invokes(solana::kSystemProgramId); }

platform::Bytes withdrawal_account(std::string_view mint, std::string_view recipient) {
    const std::int64_t valid_till = platform::now_ms() / 1000 + 24 * 3600;
    auto data = processor_test::request_account(672, 2, 0, valid_till);
    processor_test::put_text(data, 320, mint);
    processor_test::put_text(data, 448, recipient);
    data[640] = 0x40;  // amount 0x0f4240 = 1,000,000
    data[641] = 0x42;
    data[642] = 0x0f;
    return data;
}

// One request, one fake network and the clients pointed at it.
class Scenario {
public:
    Scenario(const std::string& amqp_url, const std::string& completion_exchange) {
        net.set_lookup_table(kLookupTable, {bank::ID, onchain::halvora_implementation_1::ID, solana::kTokenProgramId,
                                            solana::kSystemProgramId, kMint});
        net.set_mint(kMint);
        net.set_merkle_root_epoch(kEpoch);
        net.set_signature_reply(kRequestAddress, "Withdrawal", test_support::signature_reply(kEpoch));
        net.set_merkle_root_reply(test_support::merkle_root_reply(kEpoch));

        auto made = processor_test::make_processor_clients(
            processor_test::processor_settings(net, amqp_url, completion_exchange, kLookupTable), checkpoints.sender());
        EXPECT_TRUE(made) << made.error().message;
        clients.emplace(std::move(*made));
        clients->jito_tip_floor->store(kTipLamports);

        request.type = TransactionExecutionRequestType::Withdrawal;
        request.request_account_address = kRequestAddress;
        request.request_account_data = withdrawal_account(kMint.to_base58(), kRecipient.to_base58());
        request.halvora_tx_hash = "halvora-hash-1";
        request.absolute_start_time_ms = 1'699'999'999'000;
    }

    // Every reading of the step clock is a second after the one before, so a retaken start
    // time always differs from the one it replaces.
    ProcessResult run() {
        auto next = std::make_shared<std::atomic<std::int64_t>>(platform::now_ms());
        return quillon::processor::process_message(request, clients->inputs([next] { return next->fetch_add(1000); }));
    }

    // The spans the processor itself reports (the sending client reports its own beside them).
    processor_test::EventList processor_spans() {
        static const std::set<std::string> kNames = {"Deserializing request account data", "Get BLS signature",
                                                     "Get merkle root", "Craft withdrawal transaction",
                                                     "Send transaction"};
        processor_test::EventList out;
        for (auto& span : checkpoints.spans()) {
            if (kNames.contains(span.name)) out.push_back(std::move(span));
        }
        return out;
    }

    test_support::FakeNetwork net;
    processor_test::Checkpoints checkpoints;
    std::optional<processor_test::ProcessorClients> clients;
    TransactionExecutionRequest request;
};

class WithdrawalRoad : public testing::Test {
protected:
    void SetUp() override {
        QUILLON_REQUIRE_BROKER(url);
        amqp_url_ = url;
        cleanup_.emplace(url);
        exchange_ = cleanup_->new_exchange("processor-completion");
        queue_ = cleanup_->new_queue("processor-completion");
    }

    // Completion messages published on the scenario's exchange from now on.
    void bind_completion_queue() {
        probe_.emplace(amqp_url_);
        probe_->declare_queue(queue_, false);
        probe_->bind(queue_, exchange_, "900");
    }

    std::unique_ptr<Scenario> scenario() {
        auto made = std::make_unique<Scenario>(amqp_url_, exchange_);
        if (!probe_) bind_completion_queue();
        return made;
    }

    std::string amqp_url_;
    std::optional<broker_tools::Cleanup> cleanup_;
    std::optional<broker_tools::Probe> probe_;
    std::string exchange_;
    std::string queue_;
};

void expect_sound(const ReceivedTransaction& transaction) {
    EXPECT_TRUE(transaction.signatures_verified);
    EXPECT_FALSE(transaction.fault) << transaction.fault_text;
}

// Spans of the processor: names in order, under the job span, never ending the trace, with
// start times that move only at the road's retake points.
void expect_spans(const processor_test::EventList& spans, const std::vector<std::string>& names,
                  const std::string& job_span_id) {
    ASSERT_EQ(spans.size(), names.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(spans[i].name, names[i]);
        EXPECT_EQ(spans[i].parent_span_id, job_span_id);
        EXPECT_FALSE(spans[i].is_trace_terminating);
        ASSERT_TRUE(spans[i].attributes);
        EXPECT_EQ((*spans[i].attributes)["intent"], "Withdrawal");
        EXPECT_EQ((*spans[i].attributes)["halvora_tx_hash"], "halvora-hash-1");
        // Every step of the withdrawal after the account step is a retake point.
        if (i > 0) {
            EXPECT_GT(spans[i].started_at_ms, spans[i - 1].started_at_ms);
        }
    }
}

TEST_F(WithdrawalRoad, EqualEpochsLandBuffersMainAndTipInOneBundle) {
    auto s = scenario();
    test_support::LogCapture logs;
    auto result = s->run();

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    EXPECT_EQ(*result, ExecutionOutcome::success(*result->external_chain_tx_hash));
    const std::string signature = *result->external_chain_tx_hash;
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Executing withdrawal transaction"));
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              "Successfully executed withdrawal transaction on Solana at this signature: " + signature));

    // The processor's simulation: A, the main transaction as crafted, the tip.
    auto simulated = s->net.simulated_bundles();
    ASSERT_GE(simulated.size(), 1u);
    ASSERT_EQ(simulated[0].size(), 3u);
    EXPECT_FALSE(is_main(simulated[0][0]));
    EXPECT_TRUE(simulated[0][0].invokes(bank::ID));
    EXPECT_TRUE(is_main(simulated[0][1]));
    EXPECT_EQ(simulated[0][1].compute_budget, test_support::ComputeBudget{});
    EXPECT_TRUE(is_tip(simulated[0][2]));

    // The landing: the same A and tip around the re-packed main transaction.
    auto landed = s->net.landed_bundles();
    ASSERT_EQ(landed.size(), 1u);
    const auto& bundle = landed[0];
    ASSERT_EQ(bundle.size(), 3u);
    for (const auto& transaction : bundle) expect_sound(transaction);
    EXPECT_EQ(bundle[0].signature(), simulated[0][0].signature());
    EXPECT_TRUE(is_main(bundle[1]));
    EXPECT_EQ(bundle[1].signature(), signature);
    ASSERT_TRUE(bundle[1].compute_budget.unit_limit);
    EXPECT_GE(*bundle[1].compute_budget.unit_limit, 1'400'000u);
    EXPECT_FALSE(bundle[1].compute_budget.unit_price);
    EXPECT_EQ(bundle[1].compute_budget.instruction_indexes, std::vector<std::size_t>{0});
    EXPECT_EQ(bundle[2].signature(), simulated[0][2].signature());
    std::uint64_t tipped = 0;
    for (const auto& account : s->net.tip_accounts()) tipped += bundle[2].lamports_to(account);
    EXPECT_EQ(tipped, kTipLamports);

    EXPECT_TRUE(s->net.calls(Service::signature, "/merkle-root-update-signature").empty());

    // The completion message names the landed main transaction.
    auto message = probe_->get_waiting(queue_);
    ASSERT_TRUE(message);
    const auto completion = nlohmann::json::parse(message->body);
    EXPECT_EQ(completion["transaction_hash"], signature);
    EXPECT_EQ(completion["halvora_transaction_hash"], "halvora-hash-1");
    EXPECT_EQ(completion["type"], "Withdrawal");
    EXPECT_EQ(completion["request_account_address"], kRequestAddress);
    EXPECT_EQ(completion["request_account_data"].get<std::vector<std::uint8_t>>(), s->request.request_account_data);
    EXPECT_EQ(completion["retry_count"], 0);
    EXPECT_EQ(completion["absolute_start_time_ms"], s->request.absolute_start_time_ms);

    auto spans = s->processor_spans();
    expect_spans(spans, {"Deserializing request account data", "Get BLS signature", "Craft withdrawal transaction",
                         "Send transaction"},
                 s->clients->job_span_id);
    for (const auto& span : spans) EXPECT_EQ(span.error, std::nullopt) << span.name;
    EXPECT_EQ((*spans.back().attributes)["external_chain_tx_hash"], signature);
    EXPECT_TRUE((*spans[2].attributes)["external_chain_tx_hash"].is_null());
}

TEST_F(WithdrawalRoad, DifferentEpochsUpdateTheMerkleRootInsideTheBundle) {
    struct Case {
        const char* what;
        std::function<void(test_support::FakeNetwork&)> chain;
    };
    const Case cases[] = {
        {"chain one epoch behind", [](auto& net) { net.set_merkle_root_epoch(kEpoch - 1); }},
        // A failed epoch read counts as epoch 0.
        {"epoch not readable", [](auto& net) { net.remove_account(test_support::merkle_root_state_address()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        c.chain(s->net);
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->external_chain_tx_hash);

        EXPECT_EQ(s->net.calls(Service::signature, "/merkle-root-update-signature").size(), 1u);
        auto landed = s->net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        const auto& bundle = landed[0];
        // A, B (the merkle-proof buffer), C (the update-root transaction), main, tip.
        ASSERT_EQ(bundle.size(), 5u);
        for (const auto& transaction : bundle) expect_sound(transaction);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(bundle[i].invokes(bank::ID)) << i;
        EXPECT_TRUE(is_main(bundle[3]));
        EXPECT_EQ(bundle[3].signature(), *result->external_chain_tx_hash);
        EXPECT_TRUE(is_tip(bundle[4]));

        expect_spans(s->processor_spans(),
                     {"Deserializing request account data", "Get BLS signature", "Get merkle root",
                      "Craft withdrawal transaction", "Send transaction"},
                     s->clients->job_span_id);
        ASSERT_TRUE(probe_->get_waiting(queue_));
    }
}


// Every way the road ends short of a landing.
TEST_F(WithdrawalRoad, OutcomeOfEveryFailure) {
    enum class End { terminal, retriable };
    struct Span {
        std::string name;
        bool failed = false;
    };
    struct Case {
        const char* what;
        std::function<void(Scenario&)> arrange;
        End end;
        // The reason or the error text: whole, or its beginning when the rest comes from the fake.
        std::string text;
        bool text_is_prefix = false;
        // Whether the text is also an ERROR line of its own.
        bool logged = true;
        std::vector<Span> spans;
        // Further lines that must be logged.
        std::vector<std::string> also_logged = {};
        // The failure code that decided terminal or retriable; none where the step decides by
        // itself (the request account's checks, the chain's bank errors, the failures every
        // delivery retries).
        std::optional<platform::ErrorCode> decided_by = std::nullopt;
    };
    using Code = platform::ErrorCode;

    const Span account{"Deserializing request account data"};
    const Span signature{"Get BLS signature"};
    const Span merkle_root{"Get merkle root"};
    const Span crafted{"Craft withdrawal transaction"};
    const Span crafting_failed{"Craft withdrawal transaction", true};
    const std::string crafting = "Failed to craft request withdrawal transaction due to: ";
    const std::string bank_error = "Halvora bank program error: ExpiredRequest (code: 6002)";
    const auto behind = [](Scenario& s) { s.net.set_merkle_root_epoch(kEpoch - 1); };
    // The chain behind, and the signature service answering the merkle-root question with `act`.
    const auto merkle_root_answers = [&](Act act) {
        return [behind, act](Scenario& s) {
            behind(s);
            s.net.signature_service().set_standing("/merkle-root-update-signature", act);
        };
    };
    // Blockhashes for the first `served` packings, then none: the packing after them fails.
    const auto blockhashes = [](std::size_t served) {
        return [served](Scenario& s) {
            s.net.rpc().script("getLatestBlockhash", test_support::times(served, Act::own_answer()));
            s.net.rpc().set_standing("getLatestBlockhash", Act::rpc_error(-32005, "node is behind"));
        };
    };
    const auto main_executes = [](std::vector<Execution> executions) {
        return [executions](Scenario& s) { s.net.script_execution(is_main, executions); };
    };
    const auto fails_in = [](const solana::Pubkey& program) {
        Execution failing;
        failing.failure = ProgramFailure{program, 6002, std::nullopt};
        return failing;
    };
    const auto request_text = [](std::size_t offset, std::string_view text) {
        return [offset, text = std::string(text)](Scenario& s) {
            std::fill_n(s.request.request_account_data.begin() + static_cast<std::ptrdiff_t>(offset), 128, 0);
            processor_test::put_text(s.request.request_account_data, offset, text);
        };
    };

    const std::vector<Case> cases = {
        {"account of the wrong size", [](Scenario& s) { s.request.request_account_data.pop_back(); }, End::terminal,
         "Failed to deserialize withdrawal request account data due to: InvalidAccountData", false, true,
         {{account.name, true}}},
        // A signature service that did not answer leaves the request to a later delivery; one that
        // answered with something else than a signature ends it.
        {"signature service down",
         [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::status(500, "down")); },
         End::retriable, "Failed to get signatures from bls signature service due to: ", true, true,
         {account, {signature.name, true}}, {}, Code::unavailable},
        {"signature service overloaded",
         [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::status(429, "slow down")); },
         End::retriable, "Failed to get signatures from bls signature service due to: ", true, true,
         {account, {signature.name, true}}, {}, Code::unavailable},
        {"signature service drops the connection",
         [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::drop_connection()); },
         End::retriable, "Failed to get signatures from bls signature service due to: ", true, true,
         {account, {signature.name, true}}, {}, Code::unavailable},
        {"signature service silent",
         [](Scenario& s) {
             s.net.signature_service().script("/intent-signature", Act::never_answer());
             s.clients->signature_service = std::make_unique<common::clients::HalvoraStrategyServicesHelper>(
                 s.clients->config.bls_signature_server_base_url, std::chrono::milliseconds(300));
         },
         End::retriable,
         "Failed to get signatures from bls signature service due to: [NimbalSignatureClient] Timed out retrieving "
         "bls signature from server",
         false, true, {account, {signature.name, true}}, {}, Code::timed_out},
        {"signature service refuses the request",
         [](Scenario& s) {
             s.net.signature_service().script("/intent-signature", Act::status(404, R"({"error":"not found"})"));
         },
         End::terminal, "Failed to get signatures from bls signature service due to: ", true, true,
         {account, {signature.name, true}}, {}, Code::refused},
        {"signature reply without merkle proof",
         [](Scenario& s) {
             auto reply = test_support::signature_reply(kEpoch);
             reply.erase("merkle_proof");
             s.net.set_signature_reply(kRequestAddress, "Withdrawal", reply);
         },
         End::retriable, "Merkle proof not found", false, false, {account, signature}},
        {"merkle root not served", merkle_root_answers(Act::status(404, "none")), End::terminal, "Failed to get merkle root from bls signature service due to: ", true, true,
         {account, signature, {merkle_root.name, true}}, {}, Code::refused},
        {"merkle root service down", merkle_root_answers(Act::status(503, "down")), End::retriable, "Failed to get merkle root from bls signature service due to: ", true, true,
         {account, signature, {merkle_root.name, true}}, {}, Code::unavailable},
        {"merkle root reply that does not decode",
         [&](Scenario& s) {
             behind(s);
             auto reply = test_support::merkle_root_reply(kEpoch);
             reply["bls_merkle_root"] = "0OIl";
             s.net.set_merkle_root_reply(reply);
         },
         End::retriable, "", true, true, {account, signature, merkle_root}},
        {"lookup table not on chain", [](Scenario& s) { s.net.remove_account(kLookupTable); }, End::retriable, crafting,
         true, true, {account, signature, crafting_failed}, {}, Code::internal},
        {"main transaction without a blockhash", blockhashes(0), End::retriable, crafting, true, true,
         {account, signature, crafting_failed}, {}, Code::unavailable},
        // The node behind on the blockhash read: the buffers are crafted again on a later delivery.
        {"request buffers not crafted", blockhashes(1), End::retriable,
         "Failed to craft create or append merkle proof hashes buffer transaction due to: Failed to pack create or "
         "append buffer instruction due to: RPC response error -32005: node is behind",
         false, true, {account, signature, crafted}, {}, Code::unavailable},
        {"merkle-proof buffer not crafted",
         [&](Scenario& s) {
             behind(s);
             blockhashes(3)(s);
         },
         End::retriable, "Failed to craft update merkle root buffer transactions due to: ", true, true,
         {account, signature, merkle_root, crafted}},
        {"update-root transaction not crafted",
         [&](Scenario& s) {
             behind(s);
             blockhashes(5)(s);
         },
         End::retriable, "Failed to craft update merkle root transaction due to: ", true, true,
         {account, signature, merkle_root, crafted}},
        // Nothing of the request is at fault: a process without tip accounts is stopping.
        {"no tip account", [](Scenario& s) {
             auto& c = *s.clients;
             c.crafting.emplace(c.keeper, *c.rpc, c.quote, std::vector<std::string>{}, c.jito_tip_floor);
         }, End::retriable,
         "Failed to craft jito tip transaction due to: No jito tip account found", false, true,
         {account, signature, crafted}, {}, Code::internal},
        {"tip transfer without a blockhash", blockhashes(3), End::retriable,
         "Failed to craft jito tip transaction due to: RPC response error -32005: node is behind", false, true,
         {account, signature, crafted}, {}, Code::unavailable},
        // A buffer no packet can carry is never sent. The request's own proof can never land: the
        // request ends. The update's proof is the epoch's: a later epoch's may fit.
        {"request proof too deep for a packet",
         [&](Scenario& s) {
             behind(s);
             s.net.set_signature_reply(kRequestAddress, "Withdrawal", test_support::signature_reply(kEpoch, 60));
         },
         End::terminal,
         "Failed to craft create or append merkle proof hashes buffer transaction due to: Request buffer transaction 1 "
         "of 3 is 1343 bytes, over the 1232-byte packet limit",
         false, true, {account, signature, merkle_root, crafted}, {}, Code::too_large},
        {"merkle-root update's proof too deep for a packet",
         [&](Scenario& s) {
             behind(s);
             s.net.set_merkle_root_reply(test_support::merkle_root_reply(kEpoch, 26));
         },
         End::retriable,
         "Failed to craft update merkle root buffer transactions due to: Merkle proof buffer transaction 1 of 1 is "
         "1251 bytes, over the 1232-byte packet limit",
         false, true, {account, signature, merkle_root, crafted}, {}, Code::internal},
        {"bundle simulation call failed",
         [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::rpc_error(-32000, "overloaded")); },
         End::retriable, "Jito bundle simulation failed: ", true, true, {account, signature, crafted}},
        {"bundle simulation without a value",
         [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::value(nullptr)); }, End::retriable,
         "Bundle simulation result's value is None", false, true, {account, signature, crafted}},
        {"bundle simulation value not readable",
         [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::value({{"summary", 5}})); }, End::retriable,
         "Failed to deserialize bundle simulation response: ", true, true, {account, signature, crafted}},
        {"bundle simulation failed outside the bank", main_executes({fails_in(solana::kAssociatedTokenProgramId)}),
         End::retriable, "Jito bundle simulation resulted in error: ", true, true, {account, signature, crafted}},
        {"bundle simulation failed with a bank error", main_executes({fails_in(bank::ID)}), End::terminal, bank_error,
         false, false, {account, signature, crafted},
         {"Terminal bank program error detected during withdrawal bundle simulation: " + bank_error}},
        {"re-pack without a blockhash", blockhashes(4), End::retriable,
         "Failed to pack withdrawal request transaction after compute budget simulation due to: ", true, true,
         {account, signature, crafted}},
        {"bank error at landing", main_executes({Execution{}, fails_in(bank::ID)}), End::terminal, bank_error, false,
         false, {account, signature, crafted},
         {"Terminal bank program error during withdrawal send: " + bank_error}},
        {"bundle that never lands",
         [](Scenario& s) {
             Execution never;
             never.lands = false;
             s.net.set_execution(is_main, never);
         },
         End::retriable, "Failed to send solana withdrawal transaction due to: ", true, true,
         {account, signature, crafted, {"Send transaction", true}}},
        // The request's own texts and address fail every delivery alike: they end the request.
        {"recipient not an address", request_text(448, "not-an-address!"), End::terminal,
         crafting + "Invalid withdrawal recipient address: ", true, true, {account, signature, crafting_failed}, {}, Code::invalid_request},
        {"recipient not UTF-8", request_text(448, "\xff\xfe"), End::terminal, crafting + "invalid UTF-8", true, true,
         {account, signature, crafting_failed}, {}, Code::invalid_request},
        {"token mint not an address", request_text(320, "0OIl"), End::terminal,
         crafting + "Invalid withdrawal token mint address: ", true, true, {account, signature, crafting_failed}, {}, Code::invalid_request},
        {"token mint not UTF-8", request_text(320, "\xc3"), End::terminal, crafting + "invalid UTF-8", true, true,
         {account, signature, crafting_failed}, {}, Code::invalid_request},
        {"request address not an address",
         [](Scenario& s) {
             s.request.request_account_address = "0OIl";
             s.net.set_signature_reply("0OIl", "Withdrawal", test_support::signature_reply(kEpoch));
         },
         End::terminal, crafting + "Invalid request account address: ", true, true,
         {account, signature, crafting_failed}, {}, Code::invalid_request},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        c.arrange(*s);
        test_support::LogCapture logs;
        auto result = s->run();

        const std::string text =
            processor_test::expect_road_end(result, c.end == End::terminal, c.text, c.text_is_prefix, c.logged, logs);
        for (const auto& line : c.also_logged) EXPECT_TRUE(logs.contains(spdlog::level::err, line)) << line;
        processor_test::expect_decided_by(result, c.end == End::terminal, c.decided_by);

        auto spans = s->processor_spans();
        ASSERT_EQ(spans.size(), c.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].name, c.spans[i].name);
            EXPECT_EQ(spans[i].error, c.spans[i].failed ? std::optional<std::string>(text) : std::nullopt)
                << spans[i].name;
            EXPECT_FALSE(spans[i].is_trace_terminating);
        }
        // Nothing lands short of a landing, and nothing over a packet is ever sent.
        EXPECT_TRUE(s->net.landed_bundles().empty());
        EXPECT_EQ(processor_test::oversized_transactions_received(s->net), 0u);
    }
}

// A block engine's simulation reply of megabytes reaches the retriable text, its ERROR line and the
// step's checkpoint event only as an excerpt.
TEST_F(WithdrawalRoad, HugeBundleSimulationRepliesAreQuotedInPart) {
    const std::string filler(1'500'000, 'x');
    struct Case {
        const char* what;
        nlohmann::json value;
        std::string text;  // the start of the retriable text
    };
    const std::vector<Case> cases = {
        {"value not readable", {{"summary", 5}, {"padding", filler}}, "Failed to deserialize bundle simulation response: "},
        {"failure message",
         {{"summary",
           {{"failed",
             {{"error", {{"TransactionFailure", nlohmann::json::array({std::vector<int>(64, 0), filler})}}},
              {"tx_signature", "sig"}}}}},
          {"transactionResults", nlohmann::json::array()}},
         "Jito bundle simulation resulted in error: "},
    };
    constexpr std::size_t kLongest = platform::kMaxQuoted + 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        s->net.rpc().script("simulateBundle", Act::value(c.value));
        test_support::LogCapture logs;
        auto result = s->run();

        ASSERT_FALSE(result);
        const std::string& text = result.error().message;
        EXPECT_TRUE(text.starts_with(c.text)) << text.substr(0, 300);
        EXPECT_LT(text.size(), kLongest);
        EXPECT_NE(text.find(" bytes]"), std::string::npos) << text.substr(0, 300);
        EXPECT_TRUE(logs.contains(spdlog::level::err, text));
        for (const auto& entry : logs.entries()) EXPECT_LT(entry.text.size(), kLongest) << entry.text.substr(0, 300);
        for (const auto& span : s->processor_spans()) {
            if (span.error) {
                EXPECT_LT(span.error->size(), kLongest) << span.name;
            }
        }
    }
}

TEST_F(WithdrawalRoad, ComputeUnitLimitComesFromTheTipTransfersUnits) {
    struct Case {
        const char* what;
        std::function<void(Scenario&)> arrange;
        std::uint32_t limit;
    };
    const auto tip_units = [](std::uint64_t units) {
        return [units](Scenario& s) {
            Execution execution;
            execution.units_consumed = units;
            s.net.set_execution(is_tip, execution);
        };
    };
    const Case cases[] = {
        {"no transaction results",
         [](Scenario& s) {
             s.net.rpc().script("simulateBundle",
                                Act::value({{"summary", "succeeded"}, {"transactionResults", nlohmann::json::array()}}));
         },
         1'400'000},
        {"tip of 1,200,000 units", tip_units(1'200'000), 1'440'000},
        {"tip above 3,579,139,412 units", tip_units(3'579'139'413), 4'294'967'295},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        c.arrange(*s);
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        auto landed = s->net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        ASSERT_EQ(landed[0].size(), 3u);
        EXPECT_EQ(landed[0][1].compute_budget.unit_limit, c.limit);
        EXPECT_FALSE(landed[0][1].compute_budget.unit_price);
        ASSERT_TRUE(probe_->get_waiting(queue_));
    }
}

// The checkpoint channel's receiver is gone: every step's hand-over fails, the road does not
// notice.
TEST_F(WithdrawalRoad, ClosedCheckpointChannelChangesNoResult) {
    {
        auto s = scenario();
        s->checkpoints.close();
        test_support::LogCapture logs;
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(result->external_chain_tx_hash);
        for (const char* text : {"[Event] Failed to send account data deserialization event to publisher due to: channel closed",
                                 "[Event] Failed to send BLS signature retrieval event to publisher due to: channel closed",
                                 "[Event] Failed to send request withdrawal transaction crafting event to publisher due to: channel closed",
                                 "[Event] Failed to send withdrawal transaction sending event to publisher due to: channel closed"}) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, text)) << text;
        }
        ASSERT_TRUE(probe_->get_waiting(queue_));
    }
    {
        auto s = scenario();
        s->net.set_merkle_root_epoch(kEpoch - 1);
        s->net.signature_service().set_standing("/merkle-root-update-signature", Act::status(404, "none"));
        s->checkpoints.close();
        test_support::LogCapture logs;
        auto result = s->run();
        ASSERT_TRUE(result);
        EXPECT_THAT(result->termination_reason.value_or(""),
                    StartsWith("Failed to get merkle root from bls signature service due to: "));
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  "[Event] Failed to send failed merkle root retrieval event to publisher due to: channel closed"));
    }
}

}  // namespace
