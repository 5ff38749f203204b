#include "quillon/intake_consumer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clients/amqp_publisher.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"

namespace {

using common::amqp::ExchangeKind;
using common::clients::AmqpPublisher;
using namespace std::chrono_literals;

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

nlohmann::json row_named(const nlohmann::json& rows, const std::string& key, const std::string& name) {
    for (const auto& row : rows) {
        if (row.value(key, "") == name) return row;
    }
    return nullptr;
}

TEST(DeduplicationArguments, ExactlyTheThreeTypedEntries) {
    const common::amqp::FieldTable expected{{"x-message-deduplication", true},
                                            {"x-cache-size", std::int64_t{10000}},
                                            {"x-cache-ttl", std::int64_t{60000}}};
    EXPECT_EQ(quillon::deduplication_arguments(), expected);
    EXPECT_EQ(quillon::chain_routing_key(), "900");
}

TEST(IntakeConsumerBroker, DeclaresTheIntakeTopologyAndTheRequeuePublisherRepeatsIt) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("intake-ex");
    const std::string queue = cleanup.new_queue("intake-q");

    auto consumer = quillon::create_intake_consumer(url, exchange, queue);
    ASSERT_TRUE(consumer) << consumer.error().message;
    // The requeue publisher declares the same exchange again with the same kind and arguments.
    auto requeue = AmqpPublisher::create(url, exchange, ExchangeKind::direct(), quillon::deduplication_arguments());
    ASSERT_TRUE(requeue) << requeue.error().message;

    const nlohmann::json deduplication = {{"x-cache-size", "long", 10000},
                                          {"x-cache-ttl", "long", 60000},
                                          {"x-message-deduplication", "bool", true}};
    auto exchange_row = row_named(
        broker_tools::rabbitmqctl_list({"list_exchanges", "name", "type", "durable", "auto_delete", "arguments"}),
        "name", exchange);
    ASSERT_FALSE(exchange_row.is_null());
    EXPECT_EQ(exchange_row["type"], "direct");
    EXPECT_EQ(exchange_row["durable"], true);
    EXPECT_EQ(exchange_row["auto_delete"], false);
    EXPECT_EQ(exchange_row["arguments"], deduplication);

    auto queue_row = row_named(
        broker_tools::rabbitmqctl_list({"list_queues", "name", "durable", "auto_delete", "exclusive", "arguments"}),
        "name", queue);
    ASSERT_FALSE(queue_row.is_null());
    EXPECT_EQ(queue_row["durable"], true);
    EXPECT_EQ(queue_row["auto_delete"], false);
    EXPECT_EQ(queue_row["exclusive"], false);
    EXPECT_EQ(queue_row["arguments"], deduplication);

    std::vector<nlohmann::json> bindings;
    for (const auto& row : broker_tools::rabbitmqctl_list(
             {"list_bindings", "source_name", "destination_name", "routing_key", "arguments"})) {
        if (row["source_name"] == exchange) bindings.push_back(row);
    }
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0]["destination_name"], queue);
    EXPECT_EQ(bindings[0]["routing_key"], "900");
    EXPECT_EQ(bindings[0]["arguments"], deduplication);

    // A request republished under the chain's routing key comes back on the intake stream.
    auto stream = consumer->start_consuming(quillon::kIntakePrefetchCount);
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(requeue->publish_message(quillon::chain_routing_key(), platform::as_bytes("{\"again\":1}")));
    auto next = broker_tools::next_within(*stream, 30s);
    ASSERT_TRUE(next.item && *next.item);
    EXPECT_EQ(platform::to_string((*next.item)->data), "{\"again\":1}");
    EXPECT_TRUE((*next.item)->acker.ack());
}

TEST(IntakeConsumerBroker, IntakeQueueWithOtherFlagsIsRefusedWithTheBrokersReason) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("intake-ex");
    const std::string queue = cleanup.new_queue("intake-q");
    broker_tools::Probe(url).declare_queue(queue, /*durable=*/false);

    auto consumer = quillon::create_intake_consumer(url, exchange, queue);
    ASSERT_FALSE(consumer);
    EXPECT_TRUE(starts_with(consumer.error().message,
                            "[AmqpConsumerClient] Failed to create consumer queue: the broker closed the channel: "
                            "406 PRECONDITION_FAILED - inequivalent arg 'durable'"))
        << consumer.error().message;
}

}  // namespace
