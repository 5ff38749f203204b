#pragma once

// The outside world of a road test: the fake network, the real clients pointed at it, a
// completion exchange on the test broker with a queue bound to it by the routing key "900", and
// the checkpoint channel. A test scripts the network, runs process_message and looks at what
// reached the network, the queue and the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clients/amqp_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "platform/codec.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/config.hpp"
#include "quillon/processor/process_message.hpp"
#include "solana/keypair.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/fake_network.hpp"

namespace processor_test {

using namespace std::chrono_literals;

inline const solana::Keypair& keeper() {
    static const solana::Keypair keypair = *solana::Keypair::from_seed(platform::Bytes(32, 41));
    return keypair;
}

// The 64-byte keypair form the settings carry: seed, then public key, in base58.
inline std::string keeper_setting() {
    platform::Bytes bytes(32, 41);
    const auto pubkey = keeper().pubkey();
    bytes.insert(bytes.end(), pubkey.bytes.begin(), pubkey.bytes.end());
    return platform::base58_encode(bytes);
}

inline solana::Pubkey labelled_key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

// The sending client's waits, shortened where a road test only needs their order, not their length.
inline quillon::clients::SendingTimings quick_timings() {
    quillon::clients::SendingTimings timings;
    timings.bundle_status_pause = 20ms;
    timings.confirmation_pause = 20ms;
    timings.send_pause = 20ms;
    return timings;
}

class RoadWorld {
public:
    static constexpr std::uint64_t kTipFloorLamports = 12'345;
    // Two transaction RPC endpoints besides the main node.
    static constexpr std::size_t kTxEndpoints = 2;

    // `publisher_url` is the broker URL the completion publisher connects with (a test user's, to
    // make its publications fail later).
    RoadWorld(const std::string& broker_url, quillon::clients::SendingTimings timings = quick_timings(),
              std::optional<std::string> publisher_url = std::nullopt)
        : net(test_support::FakeNetworkOptions{.rpc_endpoints = 1 + kTxEndpoints, .jito_engines = 1}),
          cleanup(broker_url),
          exchange(cleanup.new_exchange("completion")),
          queue(cleanup.new_queue("completion")),
          probe(broker_url),
          signatures(net.signature_service().url(), std::chrono::seconds(10)) {
        const auto table = labelled_key("lookup table");
        net.set_lookup_table(table, {labelled_key("table entry")});

        config.solana_keeper_keypair = keeper_setting();
        config.solana_rpc_url = net.rpc(0).url();
        config.tx_rpcs = net.rpc(1).url() + "," + net.rpc(2).url();
        config.jito_rpcs = net.url_list(test_support::Service::jito);
        config.jito_api_key = "jito-key";
        config.solana_address_lookup_table_addresses = table.to_base58();
        config.solana_quote_url = net.aggregator().url();
        config.intent_completion_exchange = exchange;

        auto completion = common::clients::AmqpPublisher::create(publisher_url.value_or(broker_url), exchange,
                                                                 common::amqp::ExchangeKind::direct(), {});
        EXPECT_TRUE(completion) << completion.error().message;
        if (!completion) return;
        completion_publisher.emplace(std::move(*completion));
        probe.declare_queue(queue, false);
        probe.bind(queue, exchange, "900");

        auto solana_rpc = quillon::clients::SolanaRpcClient::create(config);
        EXPECT_TRUE(solana_rpc) << solana_rpc.error().message;
        rpc.emplace(std::move(*solana_rpc));
        quote = std::make_shared<common::clients::ZorvexQuoteClient>(config.solana_quote_url, "quote-key", 64,
                                                                      config.solana_keeper_keypair,
                                                                      std::vector<std::string>{});
        auto crafting_client = quillon::clients::TransactionCraftingClient::create(config, *rpc, quote, 10ms);
        EXPECT_TRUE(crafting_client) << crafting_client.error().message;
        crafting.emplace(std::move(*crafting_client));
        // What the tip-floor poller would have stored by now.
        crafting->jito_tip_floor->store(kTipFloorLamports);
        auto sending_client = quillon::clients::TransactionSendingClient::create(
            config, *rpc, sending_checkpoints.sender(), *completion_publisher, timings);
        EXPECT_TRUE(sending_client) << sending_client.error().message;
        sending.emplace(std::move(*sending_client));
    }

    bool ready() const { return completion_publisher && rpc && crafting && sending; }

    quillon::processor::ProcessResult run(const common::transaction_execution_struct::TransactionExecutionRequest& request,
                                          quillon::processor::Clock clock = quillon::processor::system_clock_ms) {
        const quillon::processor::ProcessingInputs inputs{
            .job_span_id = job_span_id,
            .signature_service = signatures,
            .completion_publisher = *completion_publisher,
            .crafting = *crafting,
            .sending = *sending,
            .rpc = *rpc,
            .quote = *quote,
            .checkpoint_events_tx = checkpoints.sender(),
            .clock = std::move(clock),
        };
        return quillon::processor::process_message(request, inputs);
    }

    // The completion messages that reached the bound queue: `expected` of them, or what came
    // within a few seconds; then a short wait shows that no further one follows.
    std::vector<std::string> completion_bodies(std::size_t expected) {
        std::vector<std::string> bodies;
        while (bodies.size() < expected) {
            auto message = probe.get_waiting(queue);
            if (!message) break;
            bodies.push_back(message->body);
        }
        std::this_thread::sleep_for(100ms);
        while (auto extra = probe.get(queue)) bodies.push_back(extra->body);
        return bodies;
    }

    test_support::FakeNetwork net;
    broker_tools::Cleanup cleanup;
    std::string exchange;
    std::string queue;
    broker_tools::Probe probe;
    // The spans processing reports, and apart from them those the sending client reports through
    // its own sender (in the service both go to the one channel).
    Checkpoints checkpoints;
    Checkpoints sending_checkpoints;
    quillon::AppConfig config;
    std::string job_span_id = "job-span-of-the-delivery";
    common::clients::HalvoraStrategyServicesHelper signatures;
    std::optional<common::clients::AmqpPublisher> completion_publisher;
    std::optional<quillon::clients::SolanaRpcClient> rpc;
    std::shared_ptr<common::clients::ZorvexQuoteClient> quote;
    std::optional<quillon::clients::TransactionCraftingClient> crafting;
    std::optional<quillon::clients::TransactionSendingClient> sending;
};

// A clock that moves one second at every read, so each retake of the step start time shows as a
// start time of its own: the n-th read gives n * 1000 after `origin_ms`.
struct TickingClock {
    std::shared_ptr<std::int64_t> reads = std::make_shared<std::int64_t>(0);
    std::int64_t origin_ms = 1'700'000'000'000;

    quillon::processor::Clock function() const {
        return [reads = reads, origin = origin_ms] { return origin + 1000 * ++*reads; };
    }
    std::int64_t read(std::int64_t n) const { return origin_ms + 1000 * n; }
};

}  // namespace processor_test
