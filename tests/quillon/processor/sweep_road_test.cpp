// The sweep road against the fake network: the mint it sweeps, the fan-out through every
// transaction endpoint while the signature is awaited, the announcement, and how every failure
// ends the request. One test publishes to the test broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/shared_struct.hpp"
#include "onchain/halvora_bank.hpp"
#include "quillon/background/jito_floor_and_solana_blockhash_poller.hpp"
#include "solana/programs.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/quillon/processor/road_outcome.hpp"
#include "tests/quillon/processor/road_world.hpp"
#include "quillon/runtime/delivery_task.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "fakes/virtual_pauses.hpp"

namespace {

using namespace processor_test;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using fakes::Act;
using fakes::Execution;
using fakes::ProgramFailure;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

namespace bank = onchain::halvora_bank;

constexpr std::int64_t kAbsoluteStart = 1'699'999'000'000;
constexpr std::uint64_t kBlockHeight = 4242;
constexpr std::uint64_t kSlot = 4343;

const solana::Pubkey kOriginMint = labelled_key("origin chain mint");
const solana::Pubkey kEarlierMint = labelled_key("earlier 900 mint");
const solana::Pubkey kSweptMint = labelled_key("swept mint");

// Metadata pairs as the record carries them: an array of two-element arrays.
platform::json::Value metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto array = platform::json::Value::array();
    for (const auto& [key, value] : pairs) array.push_back(platform::json::Value::array({key, value}));
    return array;
}

// A deposit record whose metadata names this chain's mint twice: the last pair counts.
platform::json::Value deposit_record() {
    return platform::json::Value{
        {"halvora_user", labelled_key("halvora user").to_base58()},
        {"halvora_mint", "h-mint"},
        {"amount", "1000"},
        {"user_deposit_address", labelled_key("user deposit address").to_base58()},
        {"user_deposit_addresses_idx", 3},
        {"tx_chain_id", 900},
        {"sweep_status", "Pending"},
        {"ext_chain_deposit_tx_id", "deposit-tx"},
        {"ext_chain_sweep_tx_id", ""},
        {"created_at", 1700000000},
        {"name", "Token"},
        {"symbol", "TKN"},
        {"decimals", 6},
        {"additional_metadata", metadata({{"1", "A"}, {"900", kEarlierMint.to_base58()}, {"900", kSweptMint.to_base58()}})},
        {"origin_chain_id", "1"},
        {"origin_chain_mint", kOriginMint.to_base58()},
    };
}

TransactionExecutionRequest sweep_request(std::string_view label) {
    TransactionExecutionRequest request;
    request.type = TransactionExecutionRequestType::Sweep;
    request.request_account_address = labelled_key(label).to_base58();
    request.request_account_data = deposit_account(0);
    request.halvora_tx_hash = "halvora-sweep-hash";
    request.absolute_start_time_ms = kAbsoluteStart;
    request.deserialized_execution_data = deposit_record();
    return request;
}

const solana::Instruction* sweep_instruction(const fakes::ReceivedTransaction& received) {
    for (const auto& instruction : received.instructions) {
        if (instruction.program_id == bank::ID) return &instruction;
    }
    return nullptr;
}

std::size_t fan_out_sends(RoadWorld& world) {
    return world.net.rpc(1).calls("sendTransaction").size() + world.net.rpc(2).calls("sendTransaction").size();
}

std::optional<std::string> span_tx_hash(const GenericOtelEventPayload& span) {
    if (!span.attributes || !span.attributes->contains("external_chain_tx_hash")) return std::nullopt;
    const auto& hash = (*span.attributes)["external_chain_tx_hash"];
    if (hash.is_null()) return std::nullopt;
    return hash.get<std::string>();
}

// When the first copy of the transaction reached a transaction endpoint.
Clock::time_point first_send(RoadWorld& world) {
    auto first = Clock::time_point::max();
    for (std::size_t endpoint = 1; endpoint <= RoadWorld::kTxEndpoints; ++endpoint) {
        for (const auto& call : world.net.rpc(endpoint).calls("sendTransaction")) first = std::min(first, call.request.arrived);
    }
    return first;
}

// Status polls of the main node answer only once every transaction endpoint has the sweep: the
// fan-out starts every send at once, but on a loaded machine a confirmation could otherwise come
// before a slow send thread's first attempt, which the confirmation then makes needless.
void answer_statuses_after_every_send(RoadWorld& world) {
    world.net.rpc(0).set_standing("getSignatureStatuses", Act::decided_by([&world](const fakes::Call&) {
        for (std::size_t endpoint = 1; endpoint <= RoadWorld::kTxEndpoints; ++endpoint) {
            world.net.rpc(endpoint).wait_for_calls("sendTransaction", 1, 30s);
        }
        return Act::own_answer();
    }));
}

// The world of a sweep: the swept mint on chain and the holder's block height and slot set.
void prepare(RoadWorld& world) {
    world.net.set_mint(kSweptMint);
    world.clients->latest_blockhash->store(solana::Hash{}, kBlockHeight, kSlot);
}

TEST(SweepRoad, SweepsTheLastNamedMintThroughEveryEndpointAndAnnouncesIt) {
    RoadWorld world;
    ASSERT_TRUE(world.ready());
    prepare(world);
    answer_statuses_after_every_send(world);
    const auto request = sweep_request("deposit swept");
    const TickingClock clock;

    auto result = world.run(request, clock.function());

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    const std::string signature = *result->external_chain_tx_hash;
    EXPECT_TRUE(world.net.landed(signature));

    // Every transaction endpoint got the transaction, with the holder's slot as the minimum
    // context slot; the main node got none.
    for (std::size_t endpoint = 1; endpoint <= RoadWorld::kTxEndpoints; ++endpoint) {
        const auto sends = world.net.rpc(endpoint).calls("sendTransaction");
        ASSERT_FALSE(sends.empty()) << endpoint;
        for (const auto& send : sends) {
            EXPECT_EQ(send.params.at(1).at("minContextSlot"), kSlot);
            ASSERT_EQ(send.transactions.size(), 1u);
            EXPECT_EQ(send.transactions[0].signature(), signature);
            EXPECT_TRUE(send.transactions[0].signatures_verified);
        }
    }
    EXPECT_TRUE(world.net.rpc(0).calls("sendTransaction").empty());

    // The sweep moves the mint of the last "900" pair.
    const auto sent = world.net.rpc(1).calls("sendTransaction").front().transactions.front();
    const auto* sweep = sweep_instruction(sent);
    ASSERT_NE(sweep, nullptr);
    ASSERT_GE(sweep->accounts.size(), 8u);
    EXPECT_EQ(sweep->accounts[6].pubkey, kSweptMint);
    for (const auto& call : world.net.rpc(0).calls("getAccountInfo")) {
        EXPECT_NE(call.params.at(0), kEarlierMint.to_base58()) << "an overridden mint is never read";
    }

    common::shared_struct::PollerMessage expected;
    expected.transaction_hash = signature;
    expected.halvora_transaction_hash = "halvora-sweep-hash";
    expected.type = TransactionExecutionRequestType::Sweep;
    expected.request_account_address = request.request_account_address;
    expected.request_account_data = request.request_account_data;
    expected.retry_count = 0;
    expected.absolute_start_time_ms = kAbsoluteStart;
    EXPECT_EQ(world.completion_bodies(1), std::vector<std::string>{common::shared_struct::write_json(expected)});

    // Spans: the sweep's steps start after its INFO line (the second read of the clock), the
    // crafting and the send at their own retakes. The fan-out span comes through the sending
    // client's own sender, under the job span and with the signature.
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> hashes;
    std::vector<std::int64_t> starts;
    for (const auto& span : world.checkpoints.spans()) {
        EXPECT_EQ(span.parent_span_id, world.job_span_id()) << span.name;
        EXPECT_EQ(span.error, std::nullopt) << span.name;
        names.push_back(span.name);
        hashes.push_back(span_tx_hash(span));
        starts.push_back(span.started_at_ms);
    }
    ASSERT_EQ(names, (std::vector<std::string>{"Deserializing request account data", "Craft sweep transaction",
                                               "Send transaction"}));
    EXPECT_EQ(hashes, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, signature}));
    // Retakes at the second, third and fourth reads of the clock, each later one after the end
    // time of every span closed before it.
    EXPECT_EQ(starts, (std::vector<std::int64_t>{clock.read(2), clock.read(3 + 1), clock.read(4 + 2)}));
    const auto fan_out = world.sending_checkpoints.spans();
    ASSERT_EQ(fan_out.size(), 1u);
    EXPECT_EQ(fan_out[0].name, "Fanned out solana transaction submission");
    EXPECT_EQ(fan_out[0].parent_span_id, world.job_span_id());
    EXPECT_EQ(fan_out[0].error, std::nullopt);
    EXPECT_EQ(span_tx_hash(fan_out[0]), signature);
}

// The sweep executes in the real runtime once, however many endpoints it reaches: the keeper pays
// its fee and the rent of the token account it makes once.
TEST(SweepRoad, SweepsThroughTheRuntimeOnceWithTheKeeperPaying) {
    if (!runtime_installed()) GTEST_SKIP() << "LiteSVM is not installed";
    RoadWorld world(std::nullopt, std::nullopt, {}, true);
    ASSERT_TRUE(world.ready());
    prepare(world);
    answer_statuses_after_every_send(world);

    auto result = world.run(sweep_request("deposit swept on the runtime"));

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    EXPECT_TRUE(world.net.landed(*result->external_chain_tx_hash));
    EXPECT_GE(fan_out_sends(world), RoadWorld::kTxEndpoints);
    EXPECT_GE(world.net.runtime_executions(), 1u);
    const auto sent = world.net.rpc(1).calls("sendTransaction").front().transactions.front();
    const auto rent = made_token_accounts_rent(world.net, {sent});
    EXPECT_GT(rent, 0u);
    EXPECT_EQ(keeper_spent(world.net), runtime_fee(sent) + rent);
}

// On a fresh validator the slot is the block height, so the latest blockhash's last valid block
// height lies 150 blocks ahead of the node: a send that took it for its minimum context slot would
// be refused by every node. The slot the blockhash was read at is one the nodes have reached.
TEST(SweepRoad, LandsOnAValidatorWhoseSlotIsItsBlockHeight) {
    RoadWorld world;
    ASSERT_TRUE(world.ready());
    world.net.set_mint(kSweptMint);
    world.net.set_slot_gap(0);
    quillon::background::refresh_solana_blockhash(solana::RpcClient(world.net.rpc(0).url()), *world.clients->latest_blockhash);
    const std::uint64_t slot = world.clients->latest_blockhash->min_context_slot();
    ASSERT_EQ(slot, world.net.slot());
    ASSERT_LT(slot, world.net.last_valid_block_height());
    answer_statuses_after_every_send(world);
    test_support::LogCapture logs;

    auto result = world.run(sweep_request("deposit swept"));

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    EXPECT_TRUE(world.net.landed(*result->external_chain_tx_hash));
    for (std::size_t endpoint = 1; endpoint <= RoadWorld::kTxEndpoints; ++endpoint) {
        for (const auto& send : world.net.rpc(endpoint).calls("sendTransaction")) {
            EXPECT_EQ(send.params.at(1).at("minContextSlot"), slot);
        }
    }
    EXPECT_FALSE(logs.contains(spdlog::level::warn, "Minimum context slot has not been reached"));
}

TEST(SweepRoad, ConfirmationStopsEverySend) {
    // The service's own waits: status polls 100 ms apart, sends 100 ms apart.
    RoadWorld world(quillon::clients::SendingTimings{});
    ASSERT_TRUE(world.ready());
    prepare(world);
    // Confirmed at the fourth status poll, at least 300 ms in, while one endpoint keeps refusing.
    // The polls answer only once that endpoint was sent to again: on a loaded machine its 100 ms
    // retry could otherwise come after the confirmation, which would make it needless.
    world.net.set_pace({.bundle_pending_polls = 1, .signature_processed_polls = 3});
    world.net.rpc(2).set_standing("sendTransaction", Act::rpc_error(-32002, "Transaction simulation failed"));
    world.net.rpc(0).set_standing("getSignatureStatuses", Act::decided_by([&world](const fakes::Call&) {
        world.net.rpc(2).wait_for_calls("sendTransaction", 2, 30s);
        return Act::own_answer();
    }));

    auto result = world.run(sweep_request("deposit confirmed quickly"));

    ASSERT_TRUE(result) << result.error().message;
    const auto waited = Clock::now() - first_send(world);
    EXPECT_GE(waited, 250ms);
    EXPECT_GE(world.net.rpc(2).calls("sendTransaction").size(), 2u) << "it was retrying meanwhile";

    // No send starts after the confirmation: the refusing endpoint may still get the one attempt
    // that was under way when the road returned, and nothing after it within half a second, in
    // which its 100 ms retries would have gone on.
    const auto sends = world.net.rpc(2).calls("sendTransaction").size();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(world.net.rpc(2).calls("sendTransaction").size(), sends + 1) << "no send after the confirmation";
    EXPECT_LT(world.net.rpc(2).calls("sendTransaction").size(), 11u) << "stopped before its attempts ran out";
}

TEST(SweepRoad, UnconfirmedSendIsRetriedAfterFiveSeconds) {
    // The service's own waits, on a clock of the test's own: the confirmation's polls 100 ms
    // apart add up to the 5 s limit however long each takes on a busy machine.
    fakes::VirtualPauses time(1h);
    RoadWorld world(quillon::clients::SendingTimings{}, std::nullopt, time.time_source());
    ASSERT_TRUE(world.ready());
    prepare(world);
    // Every endpoint accepts the sweep; it never shows on chain. The status polls, which take no
    // time on the test's clock, start once both endpoints have the sweep, so the wait runs beside
    // the fan-out as it does in real time.
    world.net.set_execution(fakes::invoking(bank::ID), Execution{.lands = false});
    answer_statuses_after_every_send(world);
    test_support::LogCapture logs;

    auto result = world.run(sweep_request("deposit never confirmed"));

    ASSERT_FALSE(result);
    // Fifty polls, each followed by a 100 ms pause: the limit is reached after the last.
    EXPECT_EQ(time.asked(), std::vector<std::chrono::nanoseconds>(50, 100ms));
    EXPECT_EQ(world.net.rpc(0).calls("getSignatureStatuses").size(), 50u);
    const std::string confirmation_text =
        "Failed to confirm solana transaction status due to: Polling for tx signature status timed out after 5 secs";
    const std::string failure = "Failed to send solana sweep transaction due to: " + confirmation_text;
    EXPECT_EQ(result.error().message, failure);
    EXPECT_TRUE(logs.contains(spdlog::level::err, confirmation_text));
    EXPECT_TRUE(logs.contains(spdlog::level::err, failure));

    const auto spans = world.checkpoints.spans();
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[2].name, "Send transaction");
    EXPECT_EQ(spans[2].error, failure);
    EXPECT_EQ(span_tx_hash(spans[2]), std::nullopt);
    const auto fan_out = world.sending_checkpoints.spans();
    ASSERT_EQ(fan_out.size(), 1u);
    const auto sends = world.net.rpc(1).calls("sendTransaction");
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_EQ(sends.front().transactions.size(), 1u);
    const std::string signature = sends.front().transactions.front().signature();
    EXPECT_EQ(fan_out[0].name, "Fanned out solana transaction submission");
    EXPECT_EQ(fan_out[0].error, confirmation_text);
    EXPECT_EQ(span_tx_hash(fan_out[0]), signature);
    EXPECT_EQ(world.completion_bodies(1).size(), 1u) << "announced before the send";

    // Each endpoint took the sweep at its first attempt, and no send follows the wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fan_out_sends(world), RoadWorld::kTxEndpoints) << "no send outlives the wait";
}

// ---- every way a sweep ends ---------------------------------------------------------------------

// Whether the sweep's completion message went out.
struct Announced {
    bool announced = false;
};

using Row = OutcomeRow<std::function<void(RoadWorld&, TransactionExecutionRequest&)>, Announced>;
using Code = platform::ErrorCode;

void set_record(TransactionExecutionRequest& request, const std::string& key, platform::json::Value value) {
    (*request.deserialized_execution_data)[key] = std::move(value);
}

TEST(SweepRoad, OutcomeOfEveryStep) {
    const std::vector<std::string> crafted = {"Deserializing request account data", "Craft sweep transaction"};
    const std::vector<std::string> not_crafted = {"Deserializing request account data", "!Craft sweep transaction"};
    const std::vector<Row> rows = {
        {.name = "simulation refuses the sweep",
         .arrange = [](RoadWorld& world, TransactionExecutionRequest&) {
             world.net.script_execution(fakes::invoking(bank::ID),
                                        {Execution{.failure = ProgramFailure{bank::ID, 6002}}});
         },
         .ends = Ends::terminal,
         .text = "Sweep transaction simulation ran into an error: 6002",
         .spans = crafted},
        {.name = "no deposit record",
         .arrange = [](RoadWorld&, TransactionExecutionRequest& request) { request.deserialized_execution_data.reset(); },
         .ends = Ends::terminal,
         .text = "Failed to deserialize bridge deposit request data due to: ",
         .text_is_prefix = true,
         .spans = {"Deserializing request account data"}},
        {.name = "deposit record of the wrong shape",
         .arrange = [](RoadWorld&, TransactionExecutionRequest& request) { set_record(request, "user_deposit_addresses_idx", "3"); },
         .ends = Ends::terminal,
         .text = "Failed to deserialize bridge deposit request data due to: ",
         .text_is_prefix = true,
         .spans = {"Deserializing request account data"}},
        {.name = "named mint is not an address",
         .arrange = [](RoadWorld&, TransactionExecutionRequest& request) {
             set_record(request, "additional_metadata", metadata({{"900", "0xMint"}}));
         },
         .ends = Ends::terminal,
         .text = "Failed to craft sweep transaction due to: Invalid sweep mint address in additional_metadata \"900\": invalid "
         "base58 character at position 0",
         .spans = not_crafted,
         .decided_by = Code::invalid_request},
        {.name = "origin mint is not an address",
         .arrange = [](RoadWorld&, TransactionExecutionRequest& request) {
             set_record(request, "additional_metadata", platform::json::Value::array());
             set_record(request, "origin_chain_mint", "0xMint");
         },
         .ends = Ends::terminal,
         .text = "Failed to craft sweep transaction due to: Invalid sweep mint address in origin_chain_mint: invalid base58 "
         "character at position 0",
         .spans = not_crafted,
         .decided_by = Code::invalid_request},
        {.name = "user is not an address",
         .arrange = [](RoadWorld&, TransactionExecutionRequest& request) { set_record(request, "halvora_user", "0user"); },
         .ends = Ends::terminal,
         .text = "Failed to craft sweep transaction due to: Invalid deposit user address in halvora_user: invalid base58 "
         "character at position 0",
         .spans = not_crafted,
         .decided_by = Code::invalid_request},
        {.name = "deposit address is not an address",
         .arrange = [](RoadWorld&, TransactionExecutionRequest& request) { set_record(request, "user_deposit_address", ""); },
         .ends = Ends::terminal,
         .text = "Failed to craft sweep transaction due to: Invalid user deposit address in user_deposit_address: wrong size "
         "of base58 value: expected 32 bytes, got 0",
         .spans = not_crafted,
         .decided_by = Code::invalid_request},
        {.name = "mint's program not read",
         .arrange = [](RoadWorld& world, TransactionExecutionRequest&) { world.net.remove_account(kSweptMint); },
         .ends = Ends::retriable,
         .text = "Failed to craft sweep transaction due to: Failed to get solana token mint's program id: ",
         .text_is_prefix = true,
         .spans = not_crafted,
         .other_errors = {"Failed to get solana token mint's program id: "},
         .decided_by = Code::internal},
        {.name = "simulation not obtained",
         .arrange = [](RoadWorld& world, TransactionExecutionRequest&) {
             world.net.rpc(0).set_standing("simulateTransaction", Act::status(503, "unavailable"));
         },
         .ends = Ends::retriable,
         .text = "Failed to craft sweep transaction due to: ",
         .text_is_prefix = true,
         .spans = not_crafted,
         .decided_by = Code::unavailable},
        {.name = "blockhash not read",
         .arrange = [](RoadWorld& world, TransactionExecutionRequest&) {
             world.net.rpc(0).set_standing("getLatestBlockhash", Act::drop_connection());
         },
         .ends = Ends::retriable,
         .text = "Failed to craft sweep transaction due to: ",
         .text_is_prefix = true,
         .spans = not_crafted,
         .decided_by = Code::unavailable},
        {.name = "sweep fails on chain",
         .arrange = [](RoadWorld& world, TransactionExecutionRequest&) {
             world.net.script_execution(fakes::invoking(bank::ID),
                                        {Execution{}, Execution{.failure = ProgramFailure{bank::ID, 6002}}});
         },
         .ends = Ends::retriable,
         .text = "Failed to send solana sweep transaction due to: Failed to confirm solana transaction status due to: TX ",
         .text_is_prefix = true,
         .spans = {"Deserializing request account data", "Craft sweep transaction", "!Send transaction"},
         .also = {.announced = true}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RoadWorld world;
        ASSERT_TRUE(world.ready());
        prepare(world);
        auto request = sweep_request(row.name);
        row.arrange(world, request);
        test_support::LogCapture logs;

        auto result = world.run(request);

        expect_outcome(row, result, logs, world.checkpoints.spans());
        EXPECT_EQ(world.completion_bodies(row.also.announced ? 1 : 0).size(), row.also.announced ? 1u : 0u);
        if (!row.also.announced) {
            EXPECT_EQ(fan_out_sends(world), 0u);
        }
    }
}

// A completion message that cannot be published changes nothing: the sweep is still sent.
TEST(SweepRoad, FailedAnnouncementStillSends) {
    QUILLON_REQUIRE_BROKER(broker);
    QUILLON_REQUIRE_NODE();
    broker_tools::TestUser user(broker);
    RoadWorld world(std::nullopt, OnBroker{broker, user.url()});
    ASSERT_TRUE(world.ready());
    prepare(world);
    ASSERT_EQ(broker_tools::rabbitmqctl({"change_password", user.name(), "another-password"}).exit_status, 0);
    user.close_connections();
    test_support::LogCapture logs;

    auto result = world.run(sweep_request("deposit announced in vain"));

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    EXPECT_TRUE(world.net.landed(*result->external_chain_tx_hash));
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to publish crafted sweep transaction signature to poller queue: "
                              "[AmqpPublisherClient] Failed to publish message to amqp due to: "));
    EXPECT_TRUE(world.completion_bodies(0).empty());
}

// ---- log lines name their request ---------------------------------------------------------------

class AckedSettlement final : public quillon::runtime::DeliverySettlement {
public:
    platform::Status ack() override { return {}; }
    platform::Status reject_with_requeue() override { return {}; }
};

// Two sweeps carried out at once by delivery tasks, each against a network of its own whose first
// transaction endpoint refuses the first send with a text naming the sweep, so that a line is
// logged on a fan-out thread too. Every line of the run names the request it is about, in front of
// its text, and never the other request.
TEST(SweepRoad, EveryLineOfConcurrentDeliveriesNamesItsOwnRequest) {
    test_support::LogCapture logs;
    struct Delivery {
        std::string label;
        RoadWorld world;
        TransactionExecutionRequest request;
        std::string refusal;
        std::string job_span_id;
    };
    std::vector<std::unique_ptr<Delivery>> deliveries;
    for (const std::string label : {"first", "second"}) {
        auto delivery = std::make_unique<Delivery>();
        delivery->label = label;
        delivery->request = sweep_request("named " + label);
        delivery->refusal = "busy for the " + label + " sweep";
        ASSERT_TRUE(delivery->world.ready());
        prepare(delivery->world);
        delivery->world.net.rpc(1).script("sendTransaction", Act::rpc_error(-32005, delivery->refusal));
        // Confirmation waits until the refusal was logged, so the fan-out thread's line is part of the run.
        auto& world = delivery->world;
        const std::string refusal = delivery->refusal;
        world.net.rpc(0).set_standing("getSignatureStatuses", Act::decided_by([&world, &logs, refusal](const fakes::Call&) {
            for (std::size_t endpoint = 1; endpoint <= RoadWorld::kTxEndpoints; ++endpoint) {
                world.net.rpc(endpoint).wait_for_calls("sendTransaction", 1, 30s);
            }
            test_support::eventually([&] { return logs.contains(refusal); }, 30s);
            return Act::own_answer();
        }));
        deliveries.push_back(std::move(delivery));
    }

    logs.clear();  // what setting the worlds up logged
    std::vector<std::thread> tasks;
    for (auto& delivery : deliveries) {
        tasks.emplace_back([&delivery = *delivery] {
            // The delivery's own spans go to a channel of their own: the world's takes step spans only.
            auto [sender, receiver] = quillon::CheckpointEventsChannel::create();
            const quillon::runtime::DeliveryServices services{
                [&delivery](TransactionExecutionRequest& request, const std::string& job_span_id, std::stop_token) {
                    delivery.job_span_id = job_span_id;
                    return delivery.world.run(request);
                },
                [](std::string_view, std::span<const std::string>) -> platform::Status { return {}; },
                sender,
            };
            quillon::runtime::process_delivery_in_background(delivery.request, std::make_unique<AckedSettlement>(), services);
        });
    }
    for (auto& task : tasks) task.join();

    const auto lines = logs.lines();
    for (const auto& delivery : deliveries) {
        const std::string name = "[request=" + delivery->request.request_account_address +
                                 " kind=sweep job=" + delivery->job_span_id + "] ";
        EXPECT_EQ(name, quillon::runtime::request_log_context(delivery->request, delivery->job_span_id) + " ");
        std::vector<std::string> own;
        for (const auto& line : lines) {
            if (line.starts_with(name)) own.push_back(line.substr(name.size()));
        }
        // The road's first line, the fan-out thread's warning, the acknowledgement.
        EXPECT_THAT(own, testing::Contains("Executing sweep transaction")) << delivery->label;
        EXPECT_THAT(own, testing::Contains(testing::HasSubstr(delivery->refusal))) << delivery->label;
        EXPECT_THAT(own, testing::Contains("Successfully ACK message from intent execution queue")) << delivery->label;
        for (const auto& text : own) {
            for (const auto& other : deliveries) {
                if (other != delivery) {
                    EXPECT_THAT(text, testing::Not(testing::HasSubstr(other->refusal))) << text;
                }
            }
        }
    }
    // No line of the run goes unnamed, and each carries one name.
    for (const auto& line : lines) {
        const bool first = line.starts_with("[request=" + deliveries[0]->request.request_account_address + " ");
        const bool second = line.starts_with("[request=" + deliveries[1]->request.request_account_address + " ");
        EXPECT_TRUE(first != second) << line;
    }
}

}  // namespace
