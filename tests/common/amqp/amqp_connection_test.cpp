#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"

namespace {

using common::amqp::AmqpConnection;
using common::amqp::ExchangeKind;
using common::amqp::FieldTable;
using common::amqp::MessageProperties;
using namespace std::chrono_literals;

nlohmann::json row_named(const nlohmann::json& rows, const std::string& name) {
    for (const auto& row : rows) {
        if (row.value("name", "") == name) return row;
    }
    return nullptr;
}

AmqpConnection connection_for(const std::string& url, std::optional<std::string> exchange,
                              std::optional<std::string> queue) {
    auto connection = AmqpConnection::create(url, std::move(exchange), std::move(queue));
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
}

TEST(ExchangeKindText, StandardKindsAndCustomTextUnchanged) {
    EXPECT_EQ(common::amqp::exchange_kind_text(ExchangeKind::direct()), "direct");
    EXPECT_EQ(common::amqp::exchange_kind_text(ExchangeKind::fanout()), "fanout");
    EXPECT_EQ(common::amqp::exchange_kind_text(ExchangeKind::headers()), "headers");
    EXPECT_EQ(common::amqp::exchange_kind_text(ExchangeKind::topic()), "topic");
    EXPECT_EQ(common::amqp::exchange_kind_text(ExchangeKind::custom_kind("x-Odd kind")), "x-Odd kind");
}

TEST(AmqpConnectionBroker, DeclaresDurableTopologyWithTypedArguments) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::Cleanup cleanup(url);
    const FieldTable arguments{{"x-flag", true}, {"x-off", false}, {"x-big", std::int64_t{-5000000000}}};

    struct Case {
        ExchangeKind kind;
        std::string declared_type;
    };
    const std::vector<Case> kinds = {{ExchangeKind::direct(), "direct"},
                                     {ExchangeKind::fanout(), "fanout"},
                                     {ExchangeKind::headers(), "headers"},
                                     {ExchangeKind::topic(), "topic"},
                                     {ExchangeKind::custom_kind("topic"), "topic"}};
    std::vector<std::string> exchanges;
    for (const auto& c : kinds) {
        exchanges.push_back(cleanup.new_exchange("ex"));
        auto declared = connection_for(url, exchanges.back(), std::nullopt).create_exchange(c.kind, arguments);
        ASSERT_TRUE(declared) << declared.error().message;
    }
    const std::string queue = cleanup.new_queue("q");
    auto intake = connection_for(url, exchanges.front(), queue);
    ASSERT_TRUE(intake.create_queue(arguments));
    ASSERT_TRUE(intake.bind_queue("900", arguments));
    // Declaring again with the same flags and arguments is accepted.
    ASSERT_TRUE(intake.create_exchange(ExchangeKind::direct(), arguments));
    ASSERT_TRUE(intake.create_queue(arguments));

    const nlohmann::json typed_arguments = {{"x-big", "long", -5000000000}, {"x-flag", "bool", true},
                                            {"x-off", "bool", false}};
    auto listed_exchanges =
        broker_tools::rabbitmqctl_list({"list_exchanges", "name", "type", "durable", "auto_delete", "internal",
                                        "arguments"});
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto row = row_named(listed_exchanges, exchanges[i]);
        ASSERT_FALSE(row.is_null()) << exchanges[i];
        EXPECT_EQ(row["type"], kinds[i].declared_type);
        EXPECT_EQ(row["durable"], true);
        EXPECT_EQ(row["auto_delete"], false);
        EXPECT_EQ(row["internal"], false);
        EXPECT_EQ(row["arguments"], typed_arguments);
    }
    auto queue_row = row_named(
        broker_tools::rabbitmqctl_list({"list_queues", "name", "durable", "auto_delete", "exclusive", "arguments"}),
        queue);
    ASSERT_FALSE(queue_row.is_null());
    EXPECT_EQ(queue_row["durable"], true);
    EXPECT_EQ(queue_row["auto_delete"], false);
    EXPECT_EQ(queue_row["exclusive"], false);
    EXPECT_EQ(queue_row["arguments"], typed_arguments);

    bool bound = false;
    for (const auto& row : broker_tools::rabbitmqctl_list(
             {"list_bindings", "source_name", "destination_name", "routing_key", "arguments"})) {
        if (row["source_name"] == exchanges.front() && row["destination_name"] == queue) {
            bound = true;
            EXPECT_EQ(row["routing_key"], "900");
            EXPECT_EQ(row["arguments"], typed_arguments);
        }
    }
    EXPECT_TRUE(bound);
}

TEST(AmqpConnectionBroker, RefusedDeclarationComesBackAndTheConnectionStaysUsable) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string queue = cleanup.new_queue("q");
    const std::string exchange = cleanup.new_exchange("ex");
    {
        broker_tools::Probe probe(url);
        probe.declare_queue(queue, /*durable=*/false);
        probe.declare_exchange(exchange, "fanout");
    }
    auto connection = connection_for(url, exchange, queue);

    auto queue_refused = connection.create_queue({});
    ASSERT_FALSE(queue_refused);
    EXPECT_NE(queue_refused.error().message.find("406 PRECONDITION_FAILED"), std::string::npos)
        << queue_refused.error().message;
    EXPECT_NE(queue_refused.error().message.find("durable"), std::string::npos);

    auto exchange_refused = connection.create_exchange(ExchangeKind::direct(), {});
    ASSERT_FALSE(exchange_refused);
    EXPECT_NE(exchange_refused.error().message.find("406 PRECONDITION_FAILED"), std::string::npos)
        << exchange_refused.error().message;

    // The broker closed only the channels: the next operation runs on the same connection.
    {
        auto channel = connection.get_channel();
        ASSERT_TRUE(channel) << channel.error().message;
        EXPECT_EQ((*channel)->connection_serial(), 1u);
    }

    // An unknown exchange type is a connection-level error: the broker closes the connection,
    // which is then dropped from the pool and replaced by the next operation.
    auto unknown_kind = connection.create_exchange(ExchangeKind::custom_kind("x-no-such-kind"), {});
    ASSERT_FALSE(unknown_kind);
    EXPECT_NE(unknown_kind.error().message.find("the broker closed the connection: 503 COMMAND_INVALID"),
              std::string::npos)
        << unknown_kind.error().message;
    EXPECT_NE(unknown_kind.error().message.find("x-no-such-kind"), std::string::npos);
    auto channel = connection.get_channel();
    ASSERT_TRUE(channel) << channel.error().message;
    EXPECT_EQ((*channel)->connection_serial(), 2u);
}

TEST(AmqpConnectionBroker, PoolIsFilledLazilyAndReusesOneConnectionForSequentialOperations) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::TestUser user(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");

    auto connection = connection_for(user.url(), exchange, std::nullopt);
    EXPECT_EQ(user.connections().size(), 0u) << "building the pool must not contact the broker";

    ASSERT_TRUE(connection.create_exchange(ExchangeKind::fanout(), {}));
    auto copy = connection;  // copies share the pool
    for (int i = 0; i < 5; ++i) {
        auto published = copy.publish_message("", platform::as_bytes("x"), {});
        ASSERT_TRUE(published) << published.error().message;
    }
    auto connections = user.connections();
    ASSERT_EQ(connections.size(), 1u);
    // Heartbeats are negotiated (60 s, or less where the broker asks for less) so that a dead
    // connection is noticed.
    EXPECT_GT(connections[0]["timeout"].get<int>(), 0);
    EXPECT_LE(connections[0]["timeout"].get<int>(), 60);
}

// A channel is closed without waiting for the broker's close-ok, which a later checkout or
// operation reads; only then is its number free again. A busy broker may answer a few cycles
// late, so a few numbers are taken at once; were close-oks left unread, every cycle would take
// new numbers (600 over these 300 cycles) until the connection ran out of them.
TEST(AmqpConnectionBroker, SequentialChannelCyclesOnOneConnectionReuseTheirNumbers) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");
    auto connection = connection_for(url, exchange, std::nullopt);
    ASSERT_TRUE(connection.create_exchange(ExchangeKind::fanout(), {}));

    std::uint16_t highest = 0;
    for (int i = 0; i < 300; ++i) {
        auto published = connection.publish_message("", platform::as_bytes("cycle"), {});
        ASSERT_TRUE(published) << published.error().message;
        auto channel = connection.get_channel();
        ASSERT_TRUE(channel) << channel.error().message;
        ASSERT_EQ((*channel)->connection_serial(), 1u);
        highest = std::max(highest, (*channel)->id());
    }
    EXPECT_LE(highest, 32) << "close-oks of earlier channels were left unread";
}

TEST(AmqpConnectionBroker, PoolIsBoundedWaitsForAHandBackAndReusesFirstInFirstOut) {
    QUILLON_REQUIRE_BROKER(url);
    auto connection = connection_for(url, std::nullopt, std::nullopt);
    const std::size_t limit = AmqpConnection::pool_limit();
    ASSERT_GE(limit, 2u);

    // Declared before the channels it waits for, so that on an early return those are dropped
    // (and the waiter let through) before it is joined.
    std::jthread waiter;
    std::unique_ptr<common::amqp::BrokerChannel> waited;
    std::vector<std::unique_ptr<common::amqp::BrokerChannel>> held;
    for (std::size_t i = 0; i < limit; ++i) {
        auto channel = connection.get_channel();
        ASSERT_TRUE(channel) << channel.error().message;
        EXPECT_EQ((*channel)->connection_serial(), i + 1);
        held.push_back(std::move(*channel));
    }

    std::promise<std::string> outcome;
    auto waited_outcome = outcome.get_future();
    waiter = std::jthread([&] {
        auto channel = connection.get_channel();
        if (channel) waited = std::move(*channel);
        outcome.set_value(channel ? "" : channel.error().message);
    });
    ASSERT_EQ(waited_outcome.wait_for(300ms), std::future_status::timeout) << "the pool exceeded its limit";
    const std::uint64_t released = held[2]->connection_serial();
    held[2].reset();
    ASSERT_EQ(waited_outcome.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(waited_outcome.get(), "");
    waiter.join();
    EXPECT_EQ(waited->connection_serial(), released);

    // Handed back in the order 1, 2, 4, 5, ..., then 3: taken again in that order.
    const std::uint64_t first_back = held[0]->connection_serial();
    const std::uint64_t second_back = held[1]->connection_serial();
    for (auto& channel : held) channel.reset();
    waited.reset();
    auto first = connection.get_channel();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->connection_serial(), first_back);
    auto second = connection.get_channel();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->connection_serial(), second_back);
}

TEST(AmqpConnectionBroker, IdleConnectionClosedByTheBrokerIsReplaced) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::TestUser user(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");
    auto connection = connection_for(user.url(), exchange, std::nullopt);
    ASSERT_TRUE(connection.create_exchange(ExchangeKind::fanout(), {}));

    user.close_connections();
    // The broker's close reaches the idle connection before the next checkout looks at it.
    std::this_thread::sleep_for(200ms);

    auto published = connection.publish_message("", platform::as_bytes("after close"), {});
    ASSERT_TRUE(published) << published.error().message;
    auto channel = connection.get_channel();
    ASSERT_TRUE(channel);
    EXPECT_EQ((*channel)->connection_serial(), 2u) << "the closed connection was not replaced";
    channel->reset();
    EXPECT_EQ(user.connections().size(), 1u);
}

TEST(AmqpConnection, UnreachableBrokerFailsEveryOperationAfreshWithoutFailingCreation) {
    const int port = broker_tools::closed_port();
    const std::string url = "amqp://someone:pw-never-shown@127.0.0.1:" + std::to_string(port) + "/%2f";
    auto connection = AmqpConnection::create(url, "ex", "q");
    ASSERT_TRUE(connection) << "building the pool must not contact the broker";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto declared = connection->create_exchange(ExchangeKind::direct(), {});
        ASSERT_FALSE(declared);
        EXPECT_EQ(declared.error().message,
                  "could not connect to 127.0.0.1:" + std::to_string(port) + ": a socket error occurred");
    }

    auto malformed = AmqpConnection::create("http://user:pw-never-shown@host/", std::nullopt, std::nullopt);
    ASSERT_TRUE(malformed);
    auto published = malformed->publish_message("", platform::as_bytes("x"), {});
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message, "the broker URL is not a valid amqp or amqps URL");
}

TEST(AmqpConnectionBroker, PublishesBodiesLargerThanAFrameAndOnlyThePropertiesGiven) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string queue = cleanup.new_queue("q");
    broker_tools::Probe probe(url);
    probe.declare_queue(queue, /*durable=*/true);

    // No exchange name: the default exchange routes by queue name.
    auto connection = connection_for(url, std::nullopt, std::nullopt);
    std::string large(300 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(connection.publish_message(queue, platform::as_bytes(large), {}));
    MessageProperties properties;
    properties.content_type = "application/json";
    properties.message_id = "id-1";
    properties.delivery_mode = 2;
    ASSERT_TRUE(connection.publish_message(queue, platform::as_bytes("{}"), properties));

    auto plain = probe.get(queue);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, large);
    EXPECT_EQ(plain->exchange, "");
    EXPECT_EQ(plain->routing_key, queue);
    EXPECT_EQ(plain->property_flags, 0u) << "no property may be added to a message";
    auto with_properties = probe.get(queue);
    ASSERT_TRUE(with_properties);
    EXPECT_EQ(with_properties->content_type, "application/json");
    EXPECT_EQ(with_properties->message_id, "id-1");
    EXPECT_EQ(with_properties->delivery_mode, 2);
}

TEST(AmqpConnectionBroker, ConcurrentPublicationsThroughCopiesAllArrive) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");
    const std::string queue = cleanup.new_queue("q");
    auto connection = connection_for(url, exchange, queue);
    ASSERT_TRUE(connection.create_exchange(ExchangeKind::direct(), {}));
    ASSERT_TRUE(connection.create_queue({}));
    ASSERT_TRUE(connection.bind_queue("900", {}));

    constexpr int kThreads = 12;
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([copy = connection, &failures, t] {
            for (int i = 0; i < kEach; ++i) {
                auto body = std::to_string(t) + ":" + std::to_string(i);
                if (!copy.publish_message("900", platform::as_bytes(body), {})) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    broker_tools::Probe probe(url);
    // Publication does not wait for the broker to route; give it a moment to catch up.
    const std::uint32_t count = probe.message_count_reaching(queue, kThreads * kEach);
    EXPECT_EQ(count, static_cast<std::uint32_t>(kThreads * kEach));
}

}  // namespace
