// The sandbox's scenario against the sandbox's own fake network, request by request through
// process_message: each request must come to the ending, the number of deliveries and the
// completion messages it is published to show, so that a whole sandbox run fails only for what
// the service does, not for a scenario that cannot happen.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/transaction_execution_struct.hpp"
#include "platform/runtime.hpp"
#include "quillon/processor/process_message.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_clients.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/broker.hpp"
#include "fakes/fake_network.hpp"
#include "tools/sandbox/scenario.hpp"

namespace {

using namespace std::chrono_literals;
using sandbox::Ending;
using testing::Contains;

TEST(SandboxScenario, EveryRequestComesToWhatItIsThereToShow) {
    QUILLON_REQUIRE_BROKER(broker);
    // The network as the sandbox's network process serves it.
    fakes::FakeNetwork net(fakes::FakeNetworkOptions{.rpc_endpoints = 3, .jito_engines = 2});
    sandbox::seed_network(net);

    broker_tools::Cleanup cleanup(broker);
    const auto exchange = cleanup.new_exchange("sandbox-completion");
    const auto queue = cleanup.new_queue("sandbox-completion");
    processor_test::Checkpoints checkpoints;
    auto config = processor_test::processor_settings(net, broker, exchange, sandbox::lookup_table_address());
    config.solana_rpc_url = net.rpc(0).url();
    config.tx_rpcs = net.rpc(1).url() + "," + net.rpc(2).url();
    auto clients = processor_test::make_processor_clients(config, checkpoints.sender());
    ASSERT_TRUE(clients) << clients.error().message;
    // What the tip-floor and blockhash poller would have stored by now.
    clients->jito_tip_floor->store(10'000);
    clients->latest_blockhash->store(net.current_blockhash(), net.last_valid_block_height(), net.slot());
    broker_tools::Probe probe(broker);
    probe.declare_queue(queue, false);
    probe.bind(queue, exchange, "900");

    for (const auto& request : sandbox::scenario_requests(platform::now_ms())) {
        SCOPED_TRACE(request.label);
        const auto parsed = common::transaction_execution_struct::read_transaction_execution_request(
            std::string_view(request.body));
        if (request.kind.empty()) {
            EXPECT_FALSE(parsed) << "a body meant to be dropped reads as a request";
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;

        // Delivered again after every retriable failure, as the intake does.
        std::size_t deliveries = 0;
        std::optional<quillon::processor::ProcessResult> result;
        do {
            ++deliveries;
            result = quillon::processor::process_message(*parsed, clients->inputs());
        } while (!*result && deliveries < 5);
        ASSERT_TRUE(*result) << (*result).error().message;
        const Ending ending = (*result)->is_trace_terminating ? Ending::terminal : Ending::landed;
        EXPECT_THAT(request.expected.endings, Contains(ending));
        if (ending == Ending::landed) {
            EXPECT_TRUE((*result)->external_chain_tx_hash);
        }
        EXPECT_EQ(deliveries, request.expected.deliveries);

        std::size_t completions = 0;
        while (completions < request.expected.completions.value_or(0) && probe.get_waiting(queue)) ++completions;
        std::this_thread::sleep_for(200ms);
        while (probe.get(queue)) ++completions;
        EXPECT_EQ(completions, request.expected.completions);
    }
    // The swap quoted twice: its first bundle was refused for slippage, the second landed.
    EXPECT_EQ(net.calls(fakes::Service::aggregator, "/quote").size(), 2u);
}

}  // namespace
