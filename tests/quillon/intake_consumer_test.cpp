#include "quillon/intake_consumer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clients/amqp_publisher.hpp"
#include "quillon/startup_checks.hpp"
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

TEST(IntakeQueueType, EmptyDeclaresNoTypeAndAChosenTypeIsAddedToTheQueueOnly) {
    struct Case {
        std::string type;
        bool accepted;
    };
    const std::vector<Case> cases = {{"", true},         {"classic", true}, {"quorum", true},
                                     {"stream", false},  {"Quorum", false}, {" quorum", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.type + "'");
        const auto problem = quillon::queue_type_problem(c.type);
        EXPECT_EQ(!problem.has_value(), c.accepted);
        if (!c.accepted) continue;
        auto expected = quillon::deduplication_arguments();
        if (!c.type.empty()) expected.emplace("x-queue-type", c.type);
        EXPECT_EQ(quillon::intake_queue_arguments(c.type), expected);
    }
}

TEST(ChooseBrokerUrl, TakesTheFirstAcceptingUrlInOrderAndNamesEveryFailureWithoutCredentials) {
    const std::vector<std::string> urls = {"amqp://u:first-secret@10.1.1.1:5672/%2f",
                                           "amqps://u:second-secret@node-b:5671/vhost", "not a url third-secret",
                                           "amqp://u:fourth-secret@node-d:5673/%2f"};
    struct Case {
        std::string name;
        std::set<std::string> accepting;  // URLs that accept
        std::optional<std::string> chosen;
        std::size_t tried;
    };
    const std::vector<Case> cases = {
        {"first accepts", {urls[0], urls[1]}, urls[0], 1},
        {"second accepts", {urls[1], urls[3]}, urls[1], 2},
        {"only the last accepts", {urls[3]}, urls[3], 4},
        {"none accepts", {}, std::nullopt, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> tried;
        auto chosen = quillon::choose_broker_url(urls, [&](const std::string& url) -> platform::Status {
            tried.push_back(url);
            if (c.accepting.contains(url)) return {};
            return platform::fail_unavailable("refused at " + std::to_string(tried.size()));
        });
        EXPECT_EQ(tried, std::vector<std::string>(urls.begin(), urls.begin() + static_cast<long>(c.tried)));
        if (c.chosen) {
            ASSERT_TRUE(chosen) << chosen.error().message;
            EXPECT_EQ(*chosen, *c.chosen);
            continue;
        }
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().message,
                  "broker 1 of 4 (10.1.1.1:5672): refused at 1\n"
                  "broker 2 of 4 (node-b:5671): refused at 2\n"
                  "broker 3 of 4 (not a valid amqp or amqps URL): refused at 3\n"
                  "broker 4 of 4 (node-d:5673): refused at 4");
        EXPECT_EQ(chosen.error().code, platform::ErrorCode::unavailable);
        for (const auto* secret : {"first-secret", "second-secret", "third-secret", "fourth-secret"}) {
            EXPECT_EQ(chosen.error().message.find(secret), std::string::npos) << secret;
        }
    }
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

TEST(IntakeConsumerBroker, QuorumTypeDeclaresAReplicatedQueueAndAClassicOneIsRefusedWithTheBrokersReason) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("intake-ex");
    const std::string quorum = cleanup.new_queue("intake-quorum-q");
    const std::string classic = cleanup.new_queue("intake-classic-q");

    auto consumer = quillon::create_intake_consumer(url, exchange, quorum, "quorum");
    ASSERT_TRUE(consumer) << consumer.error().message;
    // Declared again with the same type, as every later start does.
    ASSERT_TRUE(quillon::create_intake_consumer(url, exchange, quorum, "quorum"));
    auto row = row_named(broker_tools::rabbitmqctl_list({"list_queues", "name", "type", "durable", "arguments"}),
                         "name", quorum);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["type"], "quorum");
    EXPECT_EQ(row["durable"], true);

    // A request published to it is delivered from it.
    auto stream = consumer->start_consuming(quillon::kIntakePrefetchCount);
    ASSERT_TRUE(stream) << stream.error().message;
    auto requeue = AmqpPublisher::create(url, exchange, ExchangeKind::direct(), quillon::deduplication_arguments());
    ASSERT_TRUE(requeue) << requeue.error().message;
    ASSERT_TRUE(requeue->publish_message(quillon::chain_routing_key(), platform::as_bytes("{\"quorum\":1}")));
    auto next = broker_tools::next_within(*stream, 30s);
    ASSERT_TRUE(next.item && *next.item);
    EXPECT_EQ(platform::to_string((*next.item)->data), "{\"quorum\":1}");
    EXPECT_TRUE((*next.item)->acker.ack());

    // The queue exists as classic (as every queue declared without a type): the type cannot change.
    ASSERT_TRUE(quillon::create_intake_consumer(url, exchange, classic));
    auto refused = quillon::create_intake_consumer(url, exchange, classic, "quorum");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(starts_with(refused.error().message,
                            "[AmqpConsumerClient] Failed to create consumer queue: the broker closed the channel: "
                            "406 PRECONDITION_FAILED - inequivalent arg 'x-queue-type'"))
        << refused.error().message;
}

}  // namespace
