#pragma once

// The outside world of a claim or sweep test: the fake network with two transaction endpoints
// beside the main node, the clients pointed at it, a completion exchange on the test broker with
// a queue bound to it by the routing key "900", and the checkpoint channels. A test scripts the network, runs process_message and looks at what
// reached the network, the queue and the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/processor/process_message.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_clients.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "fakes/fake_network.hpp"

namespace processor_test {

using namespace std::chrono_literals;

inline solana::Pubkey labelled_key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

class RoadWorld {
public:
    static constexpr std::uint64_t kTipFloorLamports = 12'345;
    // Two transaction RPC endpoints besides the main node.
    static constexpr std::size_t kTxEndpoints = 2;

    // `timings` replaces the shortened waits of the sending client where a test needs the
    // service's own; `publisher_url` is the broker URL the completion publisher connects with (a
    // test user's, to make its publications fail later); the sending client reads the time and
    // pauses on `sending_time`.
    RoadWorld(const std::string& broker_url,
              std::optional<quillon::clients::SendingTimings> timings = std::nullopt,
              std::optional<std::string> publisher_url = std::nullopt, platform::TimeSource sending_time = {})
        : net(test_support::FakeNetworkOptions{.rpc_endpoints = 1 + kTxEndpoints, .jito_engines = 1}),
          cleanup(broker_url),
          exchange(cleanup.new_exchange("completion")),
          queue(cleanup.new_queue("completion")),
          probe(broker_url) {
        const auto table = labelled_key("lookup table");
        net.set_lookup_table(table, {labelled_key("table entry")});
        auto config = processor_settings(net, publisher_url.value_or(broker_url), exchange, table);
        config.solana_rpc_url = net.rpc(0).url();
        config.tx_rpcs = net.rpc(1).url() + "," + net.rpc(2).url();

        // The landing's spans go through a sender of their own, so a test can tell them apart.
        auto made = make_processor_clients(config, checkpoints.sender(), common::clients::kAggregatorRequestTimeout,
                                           sending_checkpoints.sender(), timings, std::move(sending_time));
        EXPECT_TRUE(made) << made.error().message;
        if (!made) return;
        clients.emplace(std::move(*made));
        // What the tip-floor poller would have stored by now.
        clients->jito_tip_floor->store(kTipFloorLamports);
        probe.declare_queue(queue, false);
        probe.bind(queue, exchange, "900");
    }

    bool ready() const { return clients.has_value(); }
    quillon::clients::TransactionCraftingClient& crafting() { return *clients->crafting; }
    quillon::clients::TransactionSendingClient& sending() { return *clients->sending; }
    const std::string& job_span_id() const { return clients->job_span_id; }

    quillon::processor::ProcessResult run(const common::transaction_execution_struct::TransactionExecutionRequest& request,
                                          platform::WallNow clock = &platform::now_ms) {
        return quillon::processor::process_message(request, clients->inputs(std::move(clock)));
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
    std::optional<ProcessorClients> clients;
};

// A clock that moves one second at every read, so each retake of the step start time shows as a
// start time of its own: the n-th read gives n * 1000 after `origin_ms`.
struct TickingClock {
    std::shared_ptr<std::int64_t> reads = std::make_shared<std::int64_t>(0);
    std::int64_t origin_ms = 1'700'000'000'000;

    platform::WallNow function() const {
        return [reads = reads, origin = origin_ms] { return origin + 1000 * ++*reads; };
    }
    std::int64_t read(std::int64_t n) const { return origin_ms + 1000 * n; }
};

}  // namespace processor_test
