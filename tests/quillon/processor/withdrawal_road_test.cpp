// The withdrawal road through process_message, against the fake network; one test publishes to
// the test broker.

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
#include "onchain/bank_addresses.hpp"
#include "onchain/request_accounts.hpp"
#include "quillon/processor/carried_out.hpp"
#include "quillon/processor/process_message.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"
#include "solana/rpc_client.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_clients.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/quillon/processor/road_outcome.hpp"
#include "tests/quillon/processor/road_world.hpp"
#include "tests/support/broker.hpp"
#include "fakes/fake_network.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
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

// The signature reply, the merkle-root reply and the chain's merkle-root state all start at this
// epoch in Scenario, so equal epochs are the default. A test that wants the root update moves the
// chain to kEpoch - 1, which is 6, after the scenario is built.
constexpr std::uint64_t kEpoch = 7;
// Stored as the tip floor in the clients; with no other input to the tip in these tests, the
// landed tip transfer is expected to carry exactly this amount.
constexpr std::uint64_t kTipLamports = 25'000;

// Thirty-two copies of one byte: the same key on each run, and different keys for different fills,
// so the accounts below never collide.
solana::Pubkey address(std::uint8_t fill) { return solana::Pubkey::from_bytes(platform::Bytes(32, fill)); }

const solana::Pubkey kLookupTable = address(0x21);
const solana::Pubkey kMint = address(0x22);
const solana::Pubkey kRecipient = address(0x23);
// Kept as text because the request carries its address in base58. unique_account_of rebuilds the
// key from the same fill 0x24, so the two have to change together.
const std::string kRequestAddress = address(0x24).to_base58();

// The withdrawal request's main transaction is the only one creating token accounts.
bool is_main(const ReceivedTransaction& transaction) {
    // Recognised by the program it invokes rather than by its place, since the main transaction is
    // second in a bundle of three and fourth in a bundle of five.
    return transaction.invokes(solana::kAssociatedTokenProgramId);
}

// The tip is the only transaction with a top-level system transfer.
bool is_tip(const ReceivedTransaction& transaction) { return transaction.invokes(solana::kSystemProgramId); }

// Builds the 672-byte request account the road decodes: the mint's text starts at offset 320, the
// recipient's at 448 and the amount at 640. Both addresses are stored as text, which is why the
// failure rows can put invalid text there.
platform::Bytes withdrawal_account(std::string_view mint, std::string_view recipient) {
    // Milliseconds become seconds before a day is added, so the request is still valid while the
    // test runs. This value also goes into the derivation of the unique request account, so the
    // same bytes must be used for both deliveries of one request.
    const std::int64_t valid_till = platform::now_ms() / 1000 + 24 * 3600;
    auto data = processor_test::request_account(672, 2, 0, valid_till);
    processor_test::put_text(data, 320, mint);
    processor_test::put_text(data, 448, recipient);
    // Lowest byte first: 0x40 is 64, 0x42 adds 66 * 256 = 16,896 and 0x0f adds 15 * 65,536 =
    // 983,040, together 1,000,000.
    data[640] = 0x40;  // amount 0x0f4240 = 1,000,000
    data[641] = 0x42;
    data[642] = 0x0f;
    return data;
}

// One request, one fake network and the clients pointed at it.
class Scenario {
public:
    // With `runtime`, every transaction executes in the real runtime, with stand-ins at the bank's
    // and the implementation's ids.
    Scenario(const std::string& amqp_url, const std::string& completion_exchange,
             std::optional<quillon::clients::SendingTimings> timings = std::nullopt, bool runtime = false)
        : net(fakes::FakeNetworkOptions{.runtime = runtime}) {
        if (runtime) processor_test::seed_runtime(net, {bank::ID, onchain::halvora_implementation_1::ID});
        // Crafting the main transaction reads this table: when a row removes it from the chain,
        // crafting fails before any simulation.
        net.set_lookup_table(kLookupTable, {bank::ID, onchain::halvora_implementation_1::ID, solana::kTokenProgramId,
                                            solana::kSystemProgramId, kMint});
        net.set_mint(kMint);
        net.set_merkle_root_epoch(kEpoch);
        // The reply is registered under the request's address and intent. A test that changes the
        // address must register a reply for the new one too, or the road would not get past the
        // signature step.
        net.set_signature_reply(kRequestAddress, "Withdrawal", fakes::signature_reply(kEpoch));
        net.set_merkle_root_reply(fakes::merkle_root_reply(kEpoch));

        // The clients get the fake network's settings and the sending end of the checkpoint
        // channel. Without timings the argument is empty and the helper's own choice applies.
        auto made = processor_test::make_processor_clients(
            processor_test::processor_settings(net, amqp_url, completion_exchange, kLookupTable), checkpoints.sender(),
            common::clients::kAggregatorRequestTimeout, std::nullopt, timings);
        EXPECT_TRUE(made) << made.error().message;
        clients.emplace(std::move(*made));
        // The floor has to be in place before run(), since the tip is crafted during the run from
        // this shared value.
        clients->jito_tip_floor->store(kTipLamports);

        request.type = TransactionExecutionRequestType::Withdrawal;
        request.request_account_address = kRequestAddress;
        // The addresses go in as base58 text, and the same bytes are later expected back unchanged
        // in the completion message.
        request.request_account_data = withdrawal_account(kMint.to_base58(), kRecipient.to_base58());
        request.halvora_tx_hash = "halvora-hash-1";
        // A fixed time in the past, so that the completion message can be checked for carrying the
        // request's own start time rather than one taken during the run.
        request.absolute_start_time_ms = 1'699'999'999'000;
    }

    // Every reading of the step clock is a second after the one before, so a retaken start
    // time always differs from the one it replaces.
    ProcessResult run(std::vector<std::string>* announced = nullptr) {
        // The counter is shared and atomic, so copies of the clock function keep advancing one
        // time line. With a start of T the readings are T, T + 1000, T + 2000 and so on. Each run
        // makes a new counter from the present time.
        auto next = std::make_shared<std::atomic<std::int64_t>>(platform::now_ms());
        auto inputs = clients->inputs([next] { return next->fetch_add(1000); });
        // The caller owns the list. The road adds the signatures it announces, and a later run
        // given the same list takes them in as announced by an earlier delivery. Null means that
        // nothing is carried between deliveries.
        inputs.announced_signatures = announced;
        return quillon::processor::process_message(request, inputs);
    }

    // The spans the processor itself reports (the sending client reports its own beside them).
    processor_test::EventList processor_spans() {
        // Spans are picked by name, so a step added to the road stays out of sight of expect_spans
        // until its name is listed here.
        static const std::set<std::string> kNames = {"Deserializing request account data", "Get BLS signature",
                                                     "Get merkle root", "Craft withdrawal transaction",
                                                     "Send transaction"};
        processor_test::EventList out;
        for (auto& span : checkpoints.spans()) {
            // The span is moved out rather than copied, and the order in which the spans were
            // reported is kept, which expect_spans relies on.
            if (kNames.contains(span.name)) out.push_back(std::move(span));
        }
        return out;
    }

    // Members are destroyed in reverse order, so the clients go before the checkpoints and the
    // network they were made from. Moving `clients` above them would turn that round.
    fakes::FakeNetwork net;
    processor_test::Checkpoints checkpoints;
    // Optional because the clients can only be made in the constructor's body, after the network
    // has been prepared.
    std::optional<processor_test::ProcessorClients> clients;
    TransactionExecutionRequest request;
    // The reading position in this scenario's completion messages, passed along by next_completion
    // so that repeated calls go on from the last one read.
    std::size_t completions_read = 0;
};

// Completion messages go to a recording publisher unless a test puts them on the test broker.
class WithdrawalRoad : public testing::Test {
protected:
    std::unique_ptr<Scenario> scenario(std::optional<quillon::clients::SendingTimings> timings = std::nullopt,
                                       bool runtime = false) {
        // The URL and the exchange are read here, so a test that wants the real broker must call
        // on_broker before it asks for a scenario.
        auto made = std::make_unique<Scenario>(completions_.url(), completions_.exchange(), timings, runtime);
        completions_.clients_made();
        return made;
    }
    // A scenario on the real runtime; none, and the test skipped, where it is not installed.
    std::unique_ptr<Scenario> runtime_scenario() {
        if (!processor_test::runtime_installed()) return nullptr;
        return scenario(std::nullopt, true);
    }
    // Gives the next unread message, or none when nothing is left. Tests call it in a loop to
    // drain one delivery's messages before they check those of the next.
    std::optional<std::string> next_completion(Scenario& s) { return completions_.next(*s.clients, s.completions_read); }

    processor_test::CompletionMessages completions_;
};

// A transaction counts as sound when its signatures verified and the fake network recorded no
// fault with it; the fault's text is printed on failure.
void expect_sound(const ReceivedTransaction& transaction) {
    EXPECT_TRUE(transaction.signatures_verified);
    EXPECT_FALSE(transaction.fault) << transaction.fault_text;
}

// Spans of the processor: names in order, under the job span, never ending the trace, with
// start times that move only at the road's retake points.
void expect_spans(const processor_test::EventList& spans, const std::vector<std::string>& names,
                  const std::string& job_span_id) {
    // The sizes must match before both lists are indexed together. A failed ASSERT leaves this
    // helper but not the calling test, which goes on with its next statement.
    ASSERT_EQ(spans.size(), names.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(spans[i].name, names[i]);
        EXPECT_EQ(spans[i].parent_span_id, job_span_id);
        EXPECT_FALSE(spans[i].is_trace_terminating);
        // The attributes are optional, so they are asserted before being dereferenced.
        ASSERT_TRUE(spans[i].attributes);
        EXPECT_EQ((*spans[i].attributes)["intent"], "Withdrawal");
        EXPECT_EQ((*spans[i].attributes)["halvora_tx_hash"], "halvora-hash-1");
        // Every step of the withdrawal after the account step is a retake point.
        if (i > 0) {
            // Strictly greater, because the step clock moves a second at each reading: equal times
            // would mean that a step kept the start time of the one before it.
            EXPECT_GT(spans[i].started_at_ms, spans[i - 1].started_at_ms);
        }
    }
}

// With equal epochs no root update is needed, so the bundle holds three transactions. The test
// follows one request from the road's simulation through the landed bundle to the completion
// message and the spans, and checks that one signature ties them together.
TEST_F(WithdrawalRoad, EqualEpochsLandBuffersMainAndTipInOneBundle) {
    QUILLON_REQUIRE_BROKER(broker);
    // The completion publisher is switched before scenario() is called, because the clients are
    // built with the URL and exchange valid at that moment.
    completions_.on_broker(broker, "processor-completion");
    auto s = scenario();
    test_support::LogCapture logs;
    auto result = s->run();

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    // Comparing with an outcome built from the result's own signature pins the remaining fields: a
    // success must carry nothing beyond what success() sets.
    EXPECT_EQ(*result, ExecutionOutcome::success(*result->external_chain_tx_hash));
    const std::string signature = *result->external_chain_tx_hash;
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Executing withdrawal transaction"));
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              "Successfully executed withdrawal transaction on Solana at this signature: " + signature));

    // The processor's simulation: A, the main transaction as crafted, the tip.
    auto simulated = s->net.simulated_bundles();
    // At least one, not exactly one: the sending client simulates the bundle again before it
    // submits. The first entry is the road's own simulation.
    ASSERT_GE(simulated.size(), 1u);
    ASSERT_EQ(simulated[0].size(), 3u);
    // The transaction called A below fills the request's buffer: it invokes the bank but creates
    // no token account.
    EXPECT_FALSE(is_main(simulated[0][0]));
    EXPECT_TRUE(simulated[0][0].invokes(bank::ID));
    EXPECT_TRUE(is_main(simulated[0][1]));
    // Simulated behind the largest limit, so that the simulation measures what it consumes.
    EXPECT_EQ(simulated[0][1].compute_budget, (fakes::ComputeBudget{1'400'000, std::nullopt, {0}}));
    EXPECT_TRUE(is_tip(simulated[0][2]));

    // The landing: the same A and tip around the re-packed main transaction.
    auto landed = s->net.landed_bundles();
    ASSERT_EQ(landed.size(), 1u);
    const auto& bundle = landed[0];
    ASSERT_EQ(bundle.size(), 3u);
    for (const auto& transaction : bundle) expect_sound(transaction);
    // Equal signatures mean that the message did not change between simulation and landing. Only
    // the main transaction is packed anew, to carry its final compute unit limit.
    EXPECT_EQ(bundle[0].signature(), simulated[0][0].signature());
    EXPECT_TRUE(is_main(bundle[1]));
    EXPECT_EQ(bundle[1].signature(), signature);
    ASSERT_TRUE(bundle[1].compute_budget.unit_limit);
    // The limit is worked out from the simulation but does not fall below 1,400,000, so a cheap
    // simulated transfer still leaves the main transaction that much.
    EXPECT_GE(*bundle[1].compute_budget.unit_limit, 1'400'000u);
    EXPECT_FALSE(bundle[1].compute_budget.unit_price);
    // The limit instruction stands first and is the one compute budget instruction; together with
    // the missing unit price this shows that re-packing added no priority fee.
    EXPECT_EQ(bundle[1].compute_budget.instruction_indexes, std::vector<std::size_t>{0});
    EXPECT_EQ(bundle[2].signature(), simulated[0][2].signature());
    // Summed over all tip accounts, because the test does not depend on which of them was chosen.
    std::uint64_t tipped = 0;
    for (const auto& account : s->net.tip_accounts()) tipped += bundle[2].lamports_to(account);
    EXPECT_EQ(tipped, kTipLamports);

    // The signature's epoch already matches the chain's, so the service must not be asked to sign
    // a root update.
    EXPECT_TRUE(s->net.calls(Service::signature, "/merkle-root-update-signature").empty());

    // The completion message names the landed main transaction.
    auto message = next_completion(*s);
    ASSERT_TRUE(message);
    const auto completion = nlohmann::json::parse(*message);
    EXPECT_EQ(completion["transaction_hash"], signature);
    EXPECT_EQ(completion["halvora_transaction_hash"], "halvora-hash-1");
    EXPECT_EQ(completion["type"], "Withdrawal");
    EXPECT_EQ(completion["request_account_address"], kRequestAddress);
    // The account data travels as a JSON array of byte values, so it is read back as numbers and
    // compared with the request's bytes.
    EXPECT_EQ(completion["request_account_data"].get<std::vector<std::uint8_t>>(), s->request.request_account_data);
    EXPECT_EQ(completion["retry_count"], 0);
    EXPECT_EQ(completion["absolute_start_time_ms"], s->request.absolute_start_time_ms);

    auto spans = s->processor_spans();
    // Four steps: "Get merkle root" is absent because the epochs agree.
    expect_spans(spans, {"Deserializing request account data", "Get BLS signature", "Craft withdrawal transaction",
                         "Send transaction"},
                 s->clients->job_span_id);
    for (const auto& span : spans) EXPECT_EQ(span.error, std::nullopt) << span.name;
    // The landed signature belongs to the sending step. The crafting event has the same attribute
    // but leaves it null, as nothing has landed at that point.
    EXPECT_EQ((*spans.back().attributes)["external_chain_tx_hash"], signature);
    EXPECT_TRUE((*spans[2].attributes)["external_chain_tx_hash"].is_null());
}

// Any difference between the signature's epoch and the chain's brings the update in. Here 7 meets
// 6 in the first case and 0 in the second, and both must give the same five-transaction bundle.
TEST_F(WithdrawalRoad, DifferentEpochsUpdateTheMerkleRootInsideTheBundle) {
    struct Case {
        const char* what;
        std::function<void(fakes::FakeNetwork&)> chain;
    };
    const Case cases[] = {
        {"chain one epoch behind", [](auto& net) { net.set_merkle_root_epoch(kEpoch - 1); }},
        // A failed epoch read counts as epoch 0.
        {"epoch not readable", [](auto& net) { net.remove_account(fakes::merkle_root_state_address()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        // Applied after the scenario is built, since the constructor sets the chain to kEpoch and
        // would otherwise overwrite the case.
        c.chain(s->net);
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->external_chain_tx_hash);

        // One question for the whole run: simulating and re-packing must reuse the answer and not
        // ask again.
        EXPECT_EQ(s->net.calls(Service::signature, "/merkle-root-update-signature").size(), 1u);
        auto landed = s->net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        const auto& bundle = landed[0];
        // A, B (the merkle-proof buffer), C (the update-root transaction), main, tip.
        ASSERT_EQ(bundle.size(), 5u);
        for (const auto& transaction : bundle) expect_sound(transaction);
        // The first three prepare what the main transaction needs, so they come before it; a
        // bundle runs its transactions in order.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(bundle[i].invokes(bank::ID)) << i;
        EXPECT_TRUE(is_main(bundle[3]));
        EXPECT_EQ(bundle[3].signature(), *result->external_chain_tx_hash);
        EXPECT_TRUE(is_tip(bundle[4]));

        // The extra step stands between the signature and the crafting, because the epochs can be
        // compared only once the signature reply is known.
        expect_spans(s->processor_spans(),
                     {"Deserializing request account data", "Get BLS signature", "Get merkle root",
                      "Craft withdrawal transaction", "Send transaction"},
                     s->clients->job_span_id);
        ASSERT_TRUE(next_completion(*s));
    }
}


// Every transaction of the landing path executes in the real runtime, the root update's too: the
// bundle lands, the recipient's token account is made by the real token-account program, and
// the keeper pays real fees and the tip.
TEST_F(WithdrawalRoad, LandsThroughTheRuntimeWithTheKeeperPaying) {
    struct Case {
        const char* what;
        std::uint64_t chain_epoch;
        std::size_t bundle_size;
    };
    // The update adds the proof buffer and the update-root transaction, so the bundle grows from
    // three to five.
    const Case cases[] = {{"equal epochs", kEpoch, 3}, {"chain one epoch behind", kEpoch - 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = runtime_scenario();
        // The skip is issued here and not in the helper, because GTEST_SKIP returns from the
        // function it is used in.
        if (!s) GTEST_SKIP() << "LiteSVM is not installed";
        s->net.set_merkle_root_epoch(c.chain_epoch);
        // The associated token address is derived from owner, mint and token program, so the test
        // knows where the account will appear before it exists.
        const auto recipient_tokens =
            solana::get_associated_token_address_with_program_id(kRecipient, kMint, solana::kTokenProgramId);
        // Without this check, finding the account after the run would not show that the landing
        // made it.
        ASSERT_FALSE(s->net.balance(recipient_tokens)) << "no token account before the landing";

        auto result = s->run();

        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->external_chain_tx_hash);
        const auto landed = s->net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        ASSERT_EQ(landed[0].size(), c.bundle_size);
        // The main transaction is second to last, just before the tip: index 1 of three, or index
        // 3 of five.
        EXPECT_EQ(landed[0][c.bundle_size - 2].signature(), *result->external_chain_tx_hash);
        // Each transaction executes at least three times, so 9 executions for the bundle of three
        // and 15 for the bundle of five. Fewer would mean that one of the passes did not go
        // through the runtime.
        EXPECT_GE(s->net.runtime_executions(), 3 * c.bundle_size) << "the road's simulation, the sender's and the landing";
        EXPECT_TRUE(s->net.balance(recipient_tokens)) << "the recipient's token account was made";
        EXPECT_EQ(processor_test::tips_received(s->net), kTipLamports);
        // Each landed transaction's fee, the tip and the rent of the token accounts it made;
        // nothing for the simulations.
        std::uint64_t fees = 0;
        for (const auto& received : landed[0]) fees += processor_test::runtime_fee(received);
        // An exact sum, so a fee charged for a simulation, a second tip or an account paid for
        // twice would break it.
        EXPECT_EQ(processor_test::keeper_spent(s->net),
                  fees + kTipLamports + processor_test::made_token_accounts_rent(s->net, landed[0]));
        ASSERT_TRUE(next_completion(*s));
    }
}


// Every way the road ends short of a landing.
TEST_F(WithdrawalRoad, OutcomeOfEveryFailure) {
    using Row = processor_test::OutcomeRow<std::function<void(Scenario&)>>;
    using processor_test::Ends;
    using Code = platform::ErrorCode;

    // The names of the steps, as used in the rows' span lists. A leading "!" marks the step whose
    // span carries the failure; a step without it finished, even if the road ended right after it.
    const std::string account = "Deserializing request account data";
    const std::string signature = "Get BLS signature";
    const std::string merkle_root = "Get merkle root";
    const std::string crafted = "Craft withdrawal transaction";
    const std::string crafting_failed = "!" + crafted;
    const std::string crafting = "Failed to craft request withdrawal transaction due to: ";
    // This is how code 6002 reads when the bank raises it, the code fails_in injects. The same
    // code raised by another program is not read as a bank error, and the request stays retriable.
    const std::string bank_error = "Halvora bank program error: ExpiredRequest (code: 6002)";
    // Rows that need the merkle-root steps use this, since with equal epochs the road skips them.
    const auto behind = [](Scenario& s) { s.net.set_merkle_root_epoch(kEpoch - 1); };
    // The chain behind, and the signature service answering the merkle-root question with `act`.
    const auto merkle_root_answers = [&](Act act) {
        // Captured by value: the returned function runs in the loop over the rows, after this call
        // and its argument are gone.
        return [behind, act](Scenario& s) {
            behind(s);
            s.net.signature_service().set_standing("/merkle-root-update-signature", act);
        };
    };
    // Blockhashes for the first `served` packings, then none: the packing after them fails.
    const auto blockhashes = [](std::size_t served) {
        // The counts follow the order of packing. With equal epochs, 0 stops the main transaction,
        // 1 the request buffers, 3 the tip and 4 the re-pack. With the chain behind, 3 stops the
        // merkle-proof buffer and 5 the update-root transaction. Changing the order of crafting
        // moves these numbers.
        return [served](Scenario& s) {
            // The scripted answers are used up first; after them the standing error meets each
            // further read, so a retry inside the road cannot get past it.
            s.net.rpc().script("getLatestBlockhash", fakes::times(served, Act::own_answer()));
            s.net.rpc().set_standing("getLatestBlockhash", Act::rpc_error(-32005, "node is behind"));
        };
    };
    const auto main_executes = [](std::vector<Execution> executions) {
        // The executions are taken in turn by the main transaction. The first meets the road's own
        // simulation, so a failure placed second gets through it and shows up during sending.
        return [executions](Scenario& s) { s.net.script_execution(is_main, executions); };
    };
    const auto fails_in = [](const solana::Pubkey& program) {
        Execution failing;
        // The program is a parameter because it decides the outcome: code 6002 from the bank ends
        // the request, while the same code from the token-account program leaves it retriable.
        failing.failure = ProgramFailure{program, 6002, std::nullopt};
        return failing;
    };
    const auto request_text = [](std::size_t offset, std::string_view text) {
        return [offset, text = std::string(text)](Scenario& s) {
            // The 128-byte field is cleared first. A short text such as "0OIl" written over the
            // longer address would otherwise keep the address's tail and test a different string.
            std::fill_n(s.request.request_account_data.begin() + static_cast<std::ptrdiff_t>(offset), 128, 0);
            processor_test::put_text(s.request.request_account_data, offset, text);
        };
    };

    // A terminal end is returned as a result with a termination reason, a retriable one as an
    // error. `text` is the whole message unless `text_is_prefix` is set, and `decided_by` is the
    // error code behind the decision. Rows with `logged` false do not expect the text as its own
    // error line; `other_errors` lists the lines expected in its place.
    const std::vector<Row> rows = {
        {.name = "account of the wrong size",
         .arrange = [](Scenario& s) { s.request.request_account_data.pop_back(); },
         .ends = Ends::terminal,
         .text = "Failed to deserialize withdrawal request account data due to: InvalidAccountData",
         .spans = {"!" + account}},
        // A signature service that did not answer leaves the request to a later delivery; one that
        // answered with something else than a signature ends it.
        {.name = "signature service down",
         .arrange = [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::status(500, "down")); },
         .ends = Ends::retriable,
         .text = "Failed to get signatures from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, "!" + signature},
         .decided_by = Code::unavailable},
        {.name = "signature service overloaded",
         .arrange = [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::status(429, "slow down")); },
         .ends = Ends::retriable,
         .text = "Failed to get signatures from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, "!" + signature},
         .decided_by = Code::unavailable},
        {.name = "signature service drops the connection",
         .arrange = [](Scenario& s) { s.net.signature_service().script("/intent-signature", Act::drop_connection()); },
         .ends = Ends::retriable,
         .text = "Failed to get signatures from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, "!" + signature},
         .decided_by = Code::unavailable},
        {.name = "signature service silent",
         .arrange = [](Scenario& s) {
             // The service accepts the question and stays silent, so only the client's own timeout
             // can end the wait.
             s.net.signature_service().script("/intent-signature", Act::never_answer());
             // The client is replaced by one with a 300 ms limit at the same URL, so the row does
             // not wait for the normal timeout. This has to happen before run().
             s.clients->signature_service = std::make_unique<common::clients::HalvoraStrategyServicesHelper>(
                 s.clients->config.bls_signature_server_base_url, std::chrono::milliseconds(300));
         },
         .ends = Ends::retriable,
         .text = "Failed to get signatures from bls signature service due to: [NimbalSignatureClient] Timed out retrieving "
         "bls signature from server",
         .spans = {account, "!" + signature},
         .decided_by = Code::timed_out},
        {.name = "signature service refuses the request",
         .arrange = [](Scenario& s) {
             // A 404 is an answer, so it counts as refused and ends the request, whereas the 500
             // and 429 above count as unavailable and leave it for later.
             s.net.signature_service().script("/intent-signature", Act::status(404, R"({"error":"not found"})"));
         },
         .ends = Ends::terminal,
         .text = "Failed to get signatures from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, "!" + signature},
         .decided_by = Code::refused},
        {.name = "signature reply without merkle proof",
         .arrange = [](Scenario& s) {
             // The reply arrives and is read, so the signature step is reported as finished. The
             // missing proof is noticed after it, which is why no span in this row is marked as
             // failed.
             auto reply = fakes::signature_reply(kEpoch);
             reply.erase("merkle_proof");
             s.net.set_signature_reply(kRequestAddress, "Withdrawal", reply);
         },
         .ends = Ends::retriable,
         .text = "Merkle proof not found",
         .logged = false,
         .spans = {account, signature}},
        {.name = "merkle root not served",
         .arrange = merkle_root_answers(Act::status(404, "none")),
         .ends = Ends::terminal,
         .text = "Failed to get merkle root from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, "!" + merkle_root},
         .decided_by = Code::refused},
        {.name = "merkle root service down",
         .arrange = merkle_root_answers(Act::status(503, "down")),
         .ends = Ends::retriable,
         .text = "Failed to get merkle root from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, "!" + merkle_root},
         .decided_by = Code::unavailable},
        {.name = "merkle root reply that does not decode",
         .arrange = [&](Scenario& s) {
             behind(s);
             auto reply = fakes::merkle_root_reply(kEpoch);
             reply["bls_merkle_root"] = "0OIl";
             s.net.set_merkle_root_reply(reply);
         },
         .ends = Ends::retriable,
         .text = "",
         .text_is_prefix = true,
         .spans = {account, signature, merkle_root}},
        {.name = "lookup table not on chain",
         .arrange = [](Scenario& s) { s.net.remove_account(kLookupTable); },
         .ends = Ends::retriable,
         .text = crafting,
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::internal},
        {.name = "main transaction without a blockhash",
         .arrange = blockhashes(0),
         .ends = Ends::retriable,
         .text = crafting,
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::unavailable},
        // The node behind on the blockhash read: the buffers are crafted again on a later delivery.
        {.name = "request buffers not crafted",
         .arrange = blockhashes(1),
         .ends = Ends::retriable,
         .text = "Failed to craft create or append merkle proof hashes buffer transaction due to: Failed to pack create or "
         "append buffer instruction due to: RPC response error -32005: node is behind",
         .spans = {account, signature, crafted},
         .decided_by = Code::unavailable},
        {.name = "merkle-proof buffer not crafted",
         .arrange = [&](Scenario& s) {
             // Both conditions are needed. Three blockhashes cover the main transaction and the
             // request buffers, and the next packing is then the merkle-proof buffer; with equal
             // epochs the same count would stop the tip.
             behind(s);
             blockhashes(3)(s);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root buffer transactions due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, merkle_root, crafted}},
        {.name = "update-root transaction not crafted",
         .arrange = [&](Scenario& s) {
             // Two more blockhashes than in the row before take the road past the merkle-proof
             // buffer, and the update-root transaction is the first to go without.
             behind(s);
             blockhashes(5)(s);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root transaction due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, merkle_root, crafted}},
        // Nothing of the request is at fault: a process without tip accounts is stopping.
        {.name = "no tip account",
         .arrange = [](Scenario& s) {
             // Crafting is rebuilt with the same keeper, node, quote and tip floor but an empty
             // account list, so the tip is the one thing that cannot be made. The crafting span
             // has finished by then, which is why it is not marked as failed.
             auto& c = *s.clients;
             c.crafting.emplace(c.keeper, *c.rpc, c.quote, std::vector<std::string>{}, c.jito_tip_floor);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft jito tip transaction due to: No jito tip account found",
         .spans = {account, signature, crafted},
         .decided_by = Code::internal},
        {.name = "tip transfer without a blockhash",
         .arrange = blockhashes(3),
         .ends = Ends::retriable,
         .text = "Failed to craft jito tip transaction due to: RPC response error -32005: node is behind",
         .spans = {account, signature, crafted},
         .decided_by = Code::unavailable},
        // A buffer no packet can carry is never sent. The request's own proof can never land: the
        // request ends. The update's proof is the epoch's: a later epoch's may fit.
        {.name = "request proof too deep for a packet",
         .arrange = [&](Scenario& s) {
             // The chain is behind so that both proofs are in play: the failure must be charged to
             // the request's proof, whose buffers are crafted before the update's.
             behind(s);
             // A proof of depth 60 gives a first buffer transaction of 1343 bytes, 111 over the
             // limit. The size is checked before sending, so the network never receives it.
             s.net.set_signature_reply(kRequestAddress, "Withdrawal", fakes::signature_reply(kEpoch, 60));
         },
         .ends = Ends::terminal,
         .text = "Failed to craft create or append merkle proof hashes buffer transaction due to: Request buffer "
                 "transaction 1 of 3 is 1343 bytes, over the 1232-byte packet limit",
         .spans = {account, signature, merkle_root, crafted},
         .decided_by = Code::too_large},
        {.name = "merkle-root update's proof too deep for a packet",
         .arrange = [&](Scenario& s) {
             behind(s);
             // Only the update's proof is deepened. At depth 26 its transaction is 1251 bytes, 19
             // over the limit, while the request's own buffers still fit and are crafted first.
             s.net.set_merkle_root_reply(fakes::merkle_root_reply(kEpoch, 26));
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root buffer transactions due to: Merkle proof buffer transaction 1 of 1 "
                 "is 1251 bytes, over the 1232-byte packet limit",
         .spans = {account, signature, merkle_root, crafted},
         .decided_by = Code::internal},
        {.name = "bundle simulation call failed",
         .arrange = [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::rpc_error(-32000, "overloaded")); },
         .ends = Ends::retriable,
         .text = "Jito bundle simulation failed: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafted}},
        {.name = "bundle simulation without a value",
         .arrange = [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::value(nullptr)); },
         .ends = Ends::retriable,
         .text = "Bundle simulation result's value is None",
         .spans = {account, signature, crafted}},
        {.name = "bundle simulation value not readable",
         .arrange = [](Scenario& s) { s.net.rpc().script("simulateBundle", Act::value({{"summary", 5}})); },
         .ends = Ends::retriable,
         .text = "Failed to deserialize bundle simulation response: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafted}},
        {.name = "bundle simulation failed outside the bank",
         .arrange = main_executes({fails_in(solana::kAssociatedTokenProgramId)}),
         .ends = Ends::retriable,
         .text = "Jito bundle simulation resulted in error: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafted}},
        {.name = "bundle simulation failed with a bank error",
         .arrange = main_executes({fails_in(bank::ID)}),
         .ends = Ends::terminal,
         .text = bank_error,
         .logged = false,
         .spans = {account, signature, crafted},
         .other_errors = {"Terminal bank program error detected during withdrawal bundle simulation: " + bank_error}},
        {.name = "re-pack without a blockhash",
         .arrange = blockhashes(4),
         .ends = Ends::retriable,
         .text = "Failed to pack withdrawal request transaction after compute budget simulation due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafted}},
        {.name = "bank error at landing",
         .arrange = main_executes({Execution{}, fails_in(bank::ID)}),
         .ends = Ends::terminal,
         .text = bank_error,
         .logged = false,
         .spans = {account, signature, crafted},
         .other_errors = {"Terminal bank program error during withdrawal send: " + bank_error}},
        {.name = "bundle that never lands",
         .arrange = [](Scenario& s) {
             // The transaction executes without an error but never lands, so both simulations pass
             // and the sending step gives up when its polls run out.
             Execution never;
             never.lands = false;
             s.net.set_execution(is_main, never);
         },
         .ends = Ends::retriable,
         .text = "Failed to send solana withdrawal transaction due to: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafted, "!Send transaction"}},
        // The request's own texts and address fail every delivery alike: they end the request.
        {.name = "recipient not an address",
         .arrange = request_text(448, "not-an-address!"),
         .ends = Ends::terminal,
         .text = crafting + "Invalid withdrawal recipient address: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::invalid_request},
        {.name = "recipient not UTF-8",
         .arrange = request_text(448, "\xff\xfe"),
         .ends = Ends::terminal,
         .text = crafting + "invalid UTF-8",
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::invalid_request},
        {.name = "token mint not an address",
         .arrange = request_text(320, "0OIl"),
         .ends = Ends::terminal,
         .text = crafting + "Invalid withdrawal token mint address: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::invalid_request},
        {.name = "token mint not UTF-8",
         .arrange = request_text(320, "\xc3"),
         .ends = Ends::terminal,
         .text = crafting + "invalid UTF-8",
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::invalid_request},
        {.name = "request address not an address",
         .arrange = [](Scenario& s) {
             s.request.request_account_address = "0OIl";
             // Replies are looked up by address, so one is registered for the bad text as well.
             // The signature step then passes, and the address is first parsed, and refused,
             // during crafting.
             s.net.set_signature_reply("0OIl", "Withdrawal", fakes::signature_reply(kEpoch));
         },
         .ends = Ends::terminal,
         .text = crafting + "Invalid request account address: ",
         .text_is_prefix = true,
         .spans = {account, signature, crafting_failed},
         .decided_by = Code::invalid_request},
    };

    // A fresh network and fresh clients for each row, so scripted answers and standing errors of
    // one row cannot reach the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = scenario();
        row.arrange(*s);
        // The capture starts after the arranging, so the log lines examined come from the run
        // itself.
        test_support::LogCapture logs;
        auto result = s->run();

        processor_test::expect_outcome(row, result, logs, s->processor_spans());
        // Nothing lands short of a landing, and nothing over a packet is ever sent.
        EXPECT_TRUE(s->net.landed_bundles().empty());
        // Checked in all rows, including the two with proofs that are too deep: those must be
        // stopped by the service's own size check, not by the node.
        EXPECT_EQ(processor_test::oversized_transactions_received(s->net), 0u);
    }
}

// A block engine's simulation reply of megabytes reaches the retriable text, its ERROR line and the
// step's checkpoint event only as an excerpt.
TEST_F(WithdrawalRoad, HugeBundleSimulationRepliesAreQuotedInPart) {
    // A megabyte and a half, far above any excerpt, so a reply quoted whole anywhere would exceed
    // the bound below at once.
    const std::string filler(1'500'000, 'x');
    struct Case {
        const char* what;
        nlohmann::json value;
        std::string text;  // the start of the retriable text
    };
    // The two replies reach the text by different ways: the first does not parse and is quoted as
    // raw JSON, the second parses as a failure whose message is the filler.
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
    // The excerpt may take kMaxQuoted; the 600 beyond it leave room for the fixed wording and
    // whatever is quoted around the excerpt.
    constexpr std::size_t kLongest = platform::kMaxQuoted + 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario();
        s->net.rpc().script("simulateBundle", Act::value(c.value));
        test_support::LogCapture logs;
        auto result = s->run();

        ASSERT_FALSE(result);
        const std::string& text = result.error().message;
        // The printed part is cut to 300 characters, so that a failing check does not itself put
        // megabytes into the test output.
        EXPECT_TRUE(text.starts_with(c.text)) << text.substr(0, 300);
        EXPECT_LT(text.size(), kLongest);
        // The mark left by the shortening. Without this check a message that dropped the reply
        // altogether would also pass the length test.
        EXPECT_NE(text.find(" bytes]"), std::string::npos) << text.substr(0, 300);
        EXPECT_TRUE(logs.contains(spdlog::level::err, text));
        // Checks all captured lines, not just the expected one, so a second line quoting the full
        // reply at another level would be caught.
        for (const auto& entry : logs.entries()) EXPECT_LT(entry.text.size(), kLongest) << entry.text.substr(0, 300);
        for (const auto& span : s->processor_spans()) {
            // Steps that finished have no error text to measure.
            if (span.error) {
                EXPECT_LT(span.error->size(), kLongest) << span.name;
            }
        }
    }
}

// The limit is the tip transfer's simulated units plus a fifth, not below 1,400,000 and not above
// what 32 bits hold. For 1,200,000 units that is 1,200,000 * 1.2 = 1,440,000.
TEST_F(WithdrawalRoad, ComputeUnitLimitComesFromTheTipTransfersUnits) {
    struct Case {
        const char* what;
        std::function<void(Scenario&)> arrange;
        std::uint32_t limit;
    };
    // The simulation's reply as a block engine gives it: a transfer's own limit would never let
    // it consume this much, so the reply is scripted whole.
    const auto tip_units = [](std::uint64_t units) {
        return [units](Scenario& s) {
            // One transaction's entry in the reply: no error, no logs, and the given number of
            // units.
            const auto result = [](std::uint64_t consumed) {
                return nlohmann::json{{"err", nullptr}, {"logs", nlohmann::json::array()}, {"unitsConsumed", consumed}};
            };
            // The entries follow the bundle: A, main, tip. The first two consume 150,000, which
            // would give the floor of 1,400,000, so a limit taken from either of them would fail
            // the larger cases. One answer is scripted, for the road's simulation; the sending
            // client's gets the network's own.
            s.net.rpc().script("simulateBundle",
                               Act::value({{"summary", "succeeded"},
                                           {"transactionResults",
                                            nlohmann::json::array({result(150000), result(150000), result(units)})}}));
        };
    };
    const Case cases[] = {
        {"no transaction results",
         [](Scenario& s) {
             // A successful reply without entries gives no units to compute from, so the road uses
             // 1,400,000 instead of failing.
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
        // The limit is read from the landed main transaction, which shows that it survived the
        // re-packing and the sending.
        EXPECT_EQ(landed[0][1].compute_budget.unit_limit, c.limit);
        EXPECT_FALSE(landed[0][1].compute_budget.unit_price);
        ASSERT_TRUE(next_completion(*s));
    }
}

// The checkpoint channel's receiver is gone: every step's hand-over fails, the road does not
// notice.
TEST_F(WithdrawalRoad, ClosedCheckpointChannelChangesNoResult) {
    {
        auto s = scenario();
        // Closed before the run, so the very first hand-over already fails.
        s->checkpoints.close();
        test_support::LogCapture logs;
        auto result = s->run();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(result->external_chain_tx_hash);
        // One line for each of the four steps of the equal-epoch road. A lost event is logged as
        // an error and nothing more: the landing and the completion message still follow.
        for (const char* text : {"[Event] Failed to send account data deserialization event to publisher due to: channel closed",
                                 "[Event] Failed to send BLS signature retrieval event to publisher due to: channel closed",
                                 "[Event] Failed to send request withdrawal transaction crafting event to publisher due to: channel closed",
                                 "[Event] Failed to send withdrawal transaction sending event to publisher due to: channel closed"}) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, text)) << text;
        }
        ASSERT_TRUE(next_completion(*s));
    }
    {
        // The second half takes a failing road, since a failed step reports through its own event
        // with its own wording. The outcome must still be the termination the refused merkle root
        // calls for.
        auto s = scenario();
        s->net.set_merkle_root_epoch(kEpoch - 1);
        s->net.signature_service().set_standing("/merkle-root-update-signature", Act::status(404, "none"));
        s->checkpoints.close();
        test_support::LogCapture logs;
        auto result = s->run();
        // A terminal end is a result and not an error, so the reason is read from
        // termination_reason.
        ASSERT_TRUE(result);
        EXPECT_THAT(result->termination_reason.value_or(""),
                    StartsWith("Failed to get merkle root from bls signature service due to: "));
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  "[Event] Failed to send failed merkle root retrieval event to publisher due to: channel closed"));
    }
}

// ---- a request that landed without this delivery seeing it ----------------------------------------

// The unique request account the bank program creates when it carries the withdrawal out.
solana::Pubkey unique_account_of(const TransactionExecutionRequest& request) {
    // The account is derived from the request's address and its valid-till time, both unchanged
    // between deliveries. Two deliveries of one request therefore lead to the same account, which
    // is what lets the chain refuse the second.
    const auto withdrawal = onchain::WithdrawalRequest::decode(request.request_account_data);
    EXPECT_TRUE(withdrawal);
    return bank::get_unique_request_pda_account(address(0x24), withdrawal->valid_till_u64());
}

// The main transaction of the first bundle submitted: the one the request's first delivery sent.
std::string first_submitted_main(const Scenario& s) {
    // Looks at what was submitted, not at what landed, so it also finds a transaction whose bundle
    // was held back. An empty string means that none was submitted, and callers check for it.
    for (const auto& bundle : s.net.submitted_bundles()) {
        for (const auto& transaction : bundle.transactions) {
            if (is_main(transaction)) return transaction.signature();
        }
    }
    return "";
}

// Sends `bundle`'s transactions one by one through the main node, as a landing the service does
// not watch.
void land_elsewhere(fakes::FakeNetwork& net, const std::vector<ReceivedTransaction>& bundle) {
    // Goes straight to the first node and past the service's clients, so the service gets no
    // status or signature from this landing.
    const solana::RpcClient rpc(net.rpc(0).url());
    solana::SendTransactionConfig config;
    // Preflight would have the node simulate each transaction before taking it; skipping it
    // submits them as they are.
    config.skip_preflight = true;
    // Bundle order is kept, because the main transaction builds on the buffers sent before it.
    for (const auto& transaction : bundle) {
        ASSERT_TRUE(transaction.transaction);
        auto sent = rpc.send_transaction(*transaction.transaction, config);
        ASSERT_TRUE(sent) << sent.error().message;
    }
}

// Each way a landing goes unseen: the first delivery ends retriable though its bundle landed (or
// lands later); the next delivery is refused by the chain as carried out, and reports the request
// landed at the first delivery's signature, once, with its completion message.
TEST_F(WithdrawalRoad, ARequestThatLandedUnseenIsReportedLandedAtItsSignature) {
    using namespace std::chrono_literals;
    // `before_first` hides the landing from the first delivery. `after_first`, which may be empty,
    // changes the network between the two deliveries, for instance by landing a held bundle or by
    // letting a failing call answer again.
    struct Case {
        const char* what;
        std::function<void(Scenario&)> before_first;
        std::function<void(Scenario&)> after_first;
        // Signatures the second delivery carries in as announced by the first.
        bool announced = false;
        std::optional<quillon::clients::SendingTimings> timings = std::nullopt;
    };
    // The submission limit is 300 ms while the scripted reply takes 1500 ms, so the client gives
    // up on a bundle the engine has already taken.
    auto short_submission = processor_test::fast_sending_timings();
    short_submission.jito_submission_limit = 300ms;
    const std::vector<Case> cases = {
        {"the bundle lands after the status polls",
         [](Scenario& s) {
             // The hold covers the first delivery's whole status polling, so the bundle counts as
             // not landed when that delivery ends.
             Execution held;
             held.lands = false;
             s.net.set_execution(is_main, held);
         },
         [](Scenario& s) {
             // The hold is lifted before the transactions are sent, otherwise the main one would
             // be kept from landing again.
             s.net.set_execution(is_main, Execution{});
             land_elsewhere(s.net, s.net.submitted_bundles().front().transactions);
         }},
        {"the engine shows the bundle only after more polls than are made",
         [](Scenario& s) { s.net.set_pace({.bundle_pending_polls = 50, .signature_processed_polls = 1}); }, {}},
        {"sendBundle answers after its limit though the bundle landed",
         [](Scenario& s) { s.net.jito().script("sendBundle", Act::own_answer().after(1500ms)); }, {}, false,
         short_submission},
        {"the engine answers 429 to every status poll",
         [](Scenario& s) { s.net.jito().set_standing("getBundleStatuses", Act::status(429, R"({"error":"rate limited"})")); },
         {}},
        {"getSignatureStatuses fails throughout",
         [](Scenario& s) { s.net.rpc().set_standing("getSignatureStatuses", Act::status(500, "down")); }, {}, true},
        {"getSignatureStatuses fails while the landing is confirmed, then answers",
         [](Scenario& s) { s.net.rpc().set_standing("getSignatureStatuses", Act::status(500, "down")); },
         [](Scenario& s) { s.net.rpc().set_standing("getSignatureStatuses", Act::own_answer()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = scenario(c.timings);
        c.before_first(*s);
        std::vector<std::string> announced;
        auto first = s->run(&announced);
        // An error means retriable: the road must not claim a landing it did not see, nor end a
        // request that may have landed.
        ASSERT_FALSE(first) << "the first delivery did not see its landing";
        const std::string signature = first_submitted_main(*s);
        ASSERT_FALSE(signature.empty());
        // Exactly one signature, announced although the delivery failed. It is what a later
        // delivery can use to recognise the landing.
        EXPECT_EQ(announced, std::vector<std::string>{signature});
        if (c.after_first) c.after_first(*s);
        // The precondition of the rest: if the transaction had not landed, the second delivery
        // would rightly send it itself.
        ASSERT_TRUE(s->net.landed(signature));
        // Drains whatever the first delivery published, so that the one message counted below
        // belongs to the second.
        while (next_completion(*s)) {
        }
        // The first delivery's spans are taken and dropped here; the ones examined below are about
        // the second.
        s->checkpoints.spans();

        test_support::LogCapture logs;
        // With an empty list the second delivery has to learn of the landing from the chain's
        // refusal and find the signature itself. Cases with `announced` set hand it the signature
        // directly.
        if (!c.announced) announced.clear();
        auto second = s->run(&announced);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(*second, ExecutionOutcome::success(signature));
        // One signature on the unique account: the withdrawal was carried out once although two
        // deliveries ran.
        EXPECT_EQ(s->net.carried_out(unique_account_of(s->request)), std::vector<std::string>{signature});
        EXPECT_TRUE(logs.contains(spdlog::level::info,
                                  "Successfully executed withdrawal transaction on Solana at this signature: " + signature));
        // The refusal is the expected sign of an earlier landing here, so it must not show up as
        // an error.
        EXPECT_FALSE(logs.contains(spdlog::level::err, "UniqueRequestAlreadyExists"));

        auto message = next_completion(*s);
        ASSERT_TRUE(message);
        EXPECT_EQ(nlohmann::json::parse(*message)["transaction_hash"], signature);
        // A second message would report one withdrawal twice.
        EXPECT_FALSE(next_completion(*s));
        auto spans = s->processor_spans();
        ASSERT_FALSE(spans.empty());
        // The second delivery sends nothing that lands, yet its last span is a sending step
        // without an error that names the first delivery's signature, just as for an ordinary
        // landing.
        EXPECT_EQ(spans.back().name, "Send transaction");
        EXPECT_EQ(spans.back().error, std::nullopt);
        EXPECT_EQ((*spans.back().attributes)["external_chain_tx_hash"], signature);
    }
}

// A signature an earlier delivery announced and that landed settles the request with one status
// read: nothing is crafted or simulated.
TEST_F(WithdrawalRoad, AnAnnouncedSignatureThatLandedSettlesWithoutCrafting) {
    auto s = scenario();
    // Fifty pending polls are more than the client makes, so the first delivery ends without
    // seeing its bundle land, while the signature itself reads as processed at once.
    s->net.set_pace({.bundle_pending_polls = 50, .signature_processed_polls = 0});
    std::vector<std::string> announced;
    ASSERT_FALSE(s->run(&announced));
    ASSERT_EQ(announced.size(), 1u);
    const std::string signature = announced.front();
    // Taken between the deliveries, so the differences below are the second delivery's calls
    // alone.
    auto counts = s->net.call_counts();
    while (next_completion(*s)) {
    }

    // Placed in front, so the road has to look past a signature the chain does not know and still
    // find the landed one behind it.
    announced.insert(announced.begin(), solana::Signature{}.to_base58());  // one that never landed
    auto second = s->run(&announced);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, ExecutionOutcome::success(signature));
    auto after = s->net.call_counts();
    // One call more although two signatures are asked about: they go into a single read.
    EXPECT_EQ(after["rpc getSignatureStatuses"], counts["rpc getSignatureStatuses"] + 1);
    EXPECT_EQ(after["rpc simulateBundle"], counts["rpc simulateBundle"]);
    EXPECT_EQ(after["signature service /intent-signature"], counts["signature service /intent-signature"]);
    EXPECT_EQ(after["rpc getLatestBlockhash"], counts["rpc getLatestBlockhash"]);
    const auto reads = s->net.calls(Service::rpc, "getSignatureStatuses");
    // Without this setting a node answers from its recent statuses only, and a landing from an
    // earlier delivery could look as if it had never happened.
    EXPECT_EQ(reads.back().params[1]["searchTransactionHistory"], true);
    auto message = next_completion(*s);
    ASSERT_TRUE(message);
    EXPECT_EQ(nlohmann::json::parse(*message)["transaction_hash"], signature);
}

// A node that keeps no history of the unique request account names no signature: the request is
// done all the same, never failed and never retried.
TEST_F(WithdrawalRoad, ACarriedOutRequestWithoutAFoundSignatureIsSettledDone) {
    auto s = scenario();
    s->net.set_pace({.bundle_pending_polls = 50, .signature_processed_polls = 1});
    // Run without a list, so no announced signature reaches the second delivery and it depends on
    // the account's history.
    ASSERT_FALSE(s->run());
    while (next_completion(*s)) {
    }
    // An empty history for the account: the chain still refuses the request as carried out, but
    // nothing tells at which signature.
    s->net.rpc().set_standing("getSignaturesForAddress", Act::result(nlohmann::json::array()));

    test_support::LogCapture logs;
    auto second = s->run();
    ASSERT_TRUE(second) << second.error().message;
    // Done, with a fixed reason. A failure would be false, since the withdrawal took place, and a
    // retry would meet the same refusal again.
    EXPECT_EQ(*second, ExecutionOutcome::done(std::string(quillon::processor::kCarriedOutWithoutSignature)));
    EXPECT_FALSE(second->is_trace_terminating);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, quillon::processor::kCarriedOutWithoutSignature));
    // A completion message names a transaction, and none is known here, so nothing is published.
    EXPECT_FALSE(next_completion(*s));
    // Counted over both deliveries: the history is asked for once, and an empty answer is accepted
    // without asking again.
    EXPECT_EQ(s->net.calls(Service::rpc, "getSignaturesForAddress").size(), 1u);
}

// Another process lands the request between the road's simulation and the sending client's: the
// sending client's simulation is refused as carried out, and the request is reported landed.
TEST_F(WithdrawalRoad, ARefusalInTheLandingsOwnSimulationSettlesAsLanded) {
    auto s = scenario();
    std::string landed_elsewhere;
    fakes::FakeNetwork* net = &s->net;
    // The first answer serves the road's simulation, which passes. The second serves the sending
    // client's: it lands the same transactions before answering, so the network's own answer is
    // already the refusal.
    s->net.rpc().script("simulateBundle",
                        {Act::own_answer(), Act::decided_by([net, &landed_elsewhere](const fakes::Call& call) {
                             land_elsewhere(*net, call.transactions);
                             for (const auto& transaction : call.transactions) {
                                 // Recorded from the bundle being simulated, so it is the
                                 // signature of the main transaction as re-packed for sending.
                                 if (is_main(transaction)) landed_elsewhere = transaction.signature();
                             }
                             return Act::own_answer();
                         })});
    auto result = s->run();
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_FALSE(landed_elsewhere.empty());
    // The outcome names the signature found on the chain, although this process submitted nothing.
    EXPECT_EQ(*result, ExecutionOutcome::success(landed_elsewhere));
    // The refusal came before submission, so no bundle and no tip may have gone out.
    EXPECT_TRUE(s->net.submitted_bundles().empty());
    // The account holds the other landing alone, so the withdrawal was not carried out a second
    // time.
    EXPECT_EQ(s->net.carried_out(unique_account_of(s->request)), std::vector<std::string>{landed_elsewhere});
    auto message = next_completion(*s);
    ASSERT_TRUE(message);
    EXPECT_EQ(nlohmann::json::parse(*message)["transaction_hash"], landed_elsewhere);
}

}  // namespace
