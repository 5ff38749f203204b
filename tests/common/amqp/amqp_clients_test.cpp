#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clients/amqp_consumer.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using common::amqp::ExchangeKind;
using common::clients::AmqpConsumer;
using common::clients::AmqpPublisher;
using namespace std::chrono_literals;

constexpr std::string_view kPublishFailure = "[AmqpPublisherClient] Failed to publish message to amqp due to: ";

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(AmqpConsumerBroker, CreationFailureTexts) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::Cleanup cleanup(url);
    const std::string fanout = cleanup.new_exchange("fanout-ex");
    const std::string exchange = cleanup.new_exchange("ex");
    const std::string queue = cleanup.new_queue("q");
    broker_tools::Probe(url).declare_exchange(fanout, "fanout");

    auto other_kind = AmqpConsumer::create(url, fanout, ExchangeKind::direct(), queue, "900", {});
    ASSERT_FALSE(other_kind);
    EXPECT_TRUE(starts_with(other_kind.error().message,
                            "[AmqpConsumerClient] Failed to declare exchange: the broker closed the channel: 406 "
                            "PRECONDITION_FAILED - inequivalent arg 'type'"))
        << other_kind.error().message;

    const int port = broker_tools::closed_port();
    auto unreachable = AmqpConsumer::create("amqp://u:p@127.0.0.1:" + std::to_string(port) + "/%2f", exchange,
                                            ExchangeKind::direct(), queue, "900", {});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "[AmqpConsumerClient] Failed to declare exchange: could not connect to "
                                           "127.0.0.1:" + std::to_string(port) + ": a socket error occurred");

    // May declare, but not read from the exchange: the binding is refused, and its text leaves
    // the broker's reason out.
    broker_tools::TestUser user(url, ".*", ".*", "^$");
    auto unbindable = AmqpConsumer::create(user.url(), exchange, ExchangeKind::direct(), queue, "900", {});
    ASSERT_FALSE(unbindable);
    EXPECT_EQ(unbindable.error().message,
              "[AmqpConsumerClient] Failed to bind queue: " + queue + " to routing key: 900");
}

TEST(AmqpPublisherBroker, CreationFailureTexts) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string fanout = cleanup.new_exchange("fanout-ex");
    broker_tools::Probe(url).declare_exchange(fanout, "fanout");

    auto other_kind = AmqpPublisher::create(url, fanout, ExchangeKind::direct(), {});
    ASSERT_FALSE(other_kind);
    EXPECT_TRUE(starts_with(other_kind.error().message,
                            "[AmqpPublisherClient] Failed to declare exchange: the broker closed the channel: 406 "
                            "PRECONDITION_FAILED"))
        << other_kind.error().message;

    const int port = broker_tools::closed_port();
    auto unreachable =
        AmqpPublisher::create("amqp://u:p@127.0.0.1:" + std::to_string(port) + "/%2f", fanout, ExchangeKind::direct(), {});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "[AmqpPublisherClient] Failed to declare exchange: could not connect to "
                                           "127.0.0.1:" + std::to_string(port) + ": a socket error occurred");
}

TEST(AmqpPublisherBroker, AbsentRoutingKeyPublishesWithTheEmptyKeyAndNoProperties) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("checkpoint-ex");
    const std::string queue = cleanup.new_queue("q");
    auto publisher = AmqpPublisher::create(url, exchange, ExchangeKind::fanout(), {});
    ASSERT_TRUE(publisher) << publisher.error().message;
    broker_tools::Probe probe(url);
    probe.declare_queue(queue, true);
    probe.bind(queue, exchange, "");

    ASSERT_TRUE(publisher->publish_message(std::nullopt, platform::as_bytes("{\"span\":1}")));
    auto message = probe.get_waiting(queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, "{\"span\":1}");
    EXPECT_EQ(message->exchange, exchange);
    EXPECT_EQ(message->routing_key, "");
    EXPECT_EQ(message->property_flags, 0u);
}

TEST(AmqpPublisherBroker, ConfirmedPublicationFailsUnlessTheBrokerTakesTheMessage) {
    QUILLON_REQUIRE_BROKER(url);
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");
    const std::string queue = cleanup.new_queue("q");
    auto publisher = AmqpPublisher::create(url, exchange, ExchangeKind::direct(), {});
    ASSERT_TRUE(publisher) << publisher.error().message;
    broker_tools::Probe probe(url);
    probe.declare_queue(queue, true);
    probe.bind(queue, exchange, "900");
    test_support::LogCapture log;

    // Taken: it is in the queue once the call returns.
    ASSERT_TRUE(publisher->publish_message_confirmed("900", platform::as_bytes("kept")));
    EXPECT_EQ(probe.message_count(queue), 1u);

    // Unroutable: the broker returns it.
    auto unroutable = publisher->publish_message_confirmed("901", platform::as_bytes("lost"));
    ASSERT_FALSE(unroutable);
    EXPECT_EQ(unroutable.error().message,
              std::string(kPublishFailure) + "the broker returned the message as unroutable: 312 NO_ROUTE");
    EXPECT_EQ(log.count(unroutable.error().message), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::err, unroutable.error().message));

    // The exchange is gone: the broker closes the channel.
    probe.delete_exchange(exchange);
    auto missing = publisher->publish_message_confirmed("900", platform::as_bytes("lost"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(starts_with(missing.error().message,
                            std::string(kPublishFailure) + "the broker closed the channel: 404 NOT_FOUND - no exchange"))
        << missing.error().message;
    // The unconfirmed publication cannot see either failure.
    EXPECT_TRUE(publisher->publish_message("900", platform::as_bytes("lost")));

    auto again = AmqpPublisher::create(url, exchange, ExchangeKind::direct(), {});
    ASSERT_TRUE(again);
    probe.bind(queue, exchange, "900");
    ASSERT_TRUE(publisher->publish_message_confirmed("900", platform::as_bytes("kept")));
    EXPECT_EQ(probe.message_count(queue), 2u);
}

TEST(BrokerSecrets, NoPasswordInAnyErrorTextOrLogLine) {
    QUILLON_REQUIRE_BROKER(url);
    const std::string password = "pw-" + broker_tools::unique_name("never-shown");
    const std::string node_password = broker_tools::password_of(url);
    ASSERT_FALSE(node_password.empty());
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");
    test_support::LogCapture log;
    std::vector<std::string> texts;

    const std::vector<std::string> urls = {
        broker_tools::url_with_credentials(url, "quillon", password),                 // refused login
        "amqp://quillon:" + password + "@127.0.0.1:" + std::to_string(broker_tools::closed_port()) + "/%2f",  // unreachable
        url + "-no-such-vhost",  // the test node's own credentials, an unknown virtual host
        "amqps://quillon:" + password + "@127.0.0.1:" + std::to_string(broker_tools::closed_port()) + "/%2f",
        "amqp://quillon:" + password + "@[not a host/",
    };
    for (const auto& bad : urls) {
        auto publisher = AmqpPublisher::create(bad, exchange, ExchangeKind::direct(), {});
        ASSERT_FALSE(publisher);
        texts.push_back(publisher.error().message);
        auto consumer = AmqpConsumer::create(bad, exchange, ExchangeKind::direct(), "q", "900", {});
        ASSERT_FALSE(consumer);
        texts.push_back(consumer.error().message);
        auto connection = common::amqp::AmqpConnection::create(bad, exchange, std::nullopt);
        ASSERT_TRUE(connection);
        auto published = connection->publish_message("900", platform::as_bytes("x"), {});
        ASSERT_FALSE(published);
        texts.push_back(published.error().message);
    }
    // The publisher's own failure line (a publisher whose exchange was declared, then a broker
    // that refuses it) is checked where the broker is stopped.
    for (const auto& line : log.lines()) texts.push_back(line);
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        EXPECT_EQ(text.find(node_password), std::string::npos) << text;
    }
}

}  // namespace
