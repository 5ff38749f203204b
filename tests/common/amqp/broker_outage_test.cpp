/*
 * Takes the broker application down under a live publisher and a live consumer, checks what each
 * of them reports, then brings it back and checks that the same publisher works again. A message
 * sent and acknowledged before the outage proves that both sides were connected. During the outage
 * a publication must fail with one logged error, and the consumer's stream must yield an error and
 * then end.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/amqp.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/log_capture.hpp"

// These tests stop the shared test broker: CTest runs them alone (RUN_SERIAL).
namespace {

using common::amqp::ExchangeKind;
using common::clients::AmqpPublisher;
using namespace std::chrono_literals;

constexpr std::string_view kPublishFailure = "[AmqpPublisherClient] Failed to publish message to amqp due to: ";

// Stops the broker application; starts it again at the latest when dropped, so that a failing
// test still leaves a working broker behind.
class BrokerAppStopped {
public:
    BrokerAppStopped() {
        auto stopped = broker_tools::rabbitmqctl({"stop_app"});
        EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    }
    ~BrokerAppStopped() { start(); }

    void start() {
        // Runs from the test body and again from the destructor; the flag makes the second call do
        // nothing.
        if (started_) return;
        started_ = true;
        auto started = broker_tools::rabbitmqctl({"start_app"});
        EXPECT_EQ(started.exit_status, 0) << started.err;
        auto ready = broker_tools::rabbitmqctl({"await_startup"});
        EXPECT_EQ(ready.exit_status, 0) << ready.err;
    }

private:
    bool started_ = false;
};

TEST(BrokerOutage, PublicationFailsWhileTheBrokerIsStoppedAndSucceedsOnceItIsBack) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    // Destroyed after the publisher and the consumer, and its destructor needs a running broker:
    // `stopped` lives in an inner scope, so the broker has been started again by then.
    broker_tools::Cleanup cleanup(url);
    const std::string exchange = cleanup.new_exchange("ex");
    const std::string queue = cleanup.new_queue("q");
    auto publisher = AmqpPublisher::create(url, exchange, ExchangeKind::fanout(), {});
    ASSERT_TRUE(publisher) << publisher.error().message;
    auto consumer = common::amqp::AmqpConnection::create(url, exchange, queue);
    ASSERT_TRUE(consumer->create_queue({}));
    ASSERT_TRUE(consumer->bind_queue("", {}));
    auto stream = consumer->get_consumer(10);
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(publisher->publish_message(std::nullopt, platform::as_bytes("before")));
    auto before = broker_tools::next_within(*stream, 30s);
    ASSERT_TRUE(before.item && *before.item);
    ASSERT_TRUE((*before.item)->acker.ack());

    test_support::LogCapture log;
    {
        BrokerAppStopped stopped;

        auto failed = publisher->publish_message(std::nullopt, platform::as_bytes("during"));
        ASSERT_FALSE(failed);
        // rfind with position 0 can match only at the start, so 0 means the message begins with
        // the prefix.
        EXPECT_EQ(failed.error().message.rfind(kPublishFailure, 0), 0u) << failed.error().message;
        EXPECT_EQ(log.count(failed.error().message), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::err, failed.error().message));
        EXPECT_FALSE(publisher->publish_message_confirmed(std::nullopt, platform::as_bytes("during")));

        // The consumer's connection went down with the broker: one error, then the end.
        auto error = broker_tools::next_within(*stream, 30s);
        // The optional says that the stream yielded something; the Result inside it says whether
        // that was a delivery or an error.
        ASSERT_TRUE(error.item.has_value());
        EXPECT_FALSE(*error.item);
        auto end = broker_tools::next_within(*stream, 30s);
        EXPECT_FALSE(end.timed_out);
        EXPECT_FALSE(end.item.has_value());

        stopped.start();
    }

    // Nothing to do for the caller: the next publication connects afresh.
    auto after = publisher->publish_message(std::nullopt, platform::as_bytes("after"));
    ASSERT_TRUE(after) << after.error().message;
    broker_tools::Probe probe(url);
    auto message = probe.get_waiting(queue);
    ASSERT_TRUE(message);
    // The queue hands out its oldest message first, so this also shows that neither "during"
    // message was queued.
    EXPECT_EQ(message->body, "after");

    const std::string password = broker_tools::password_of(url);
    // An empty password would be found at position 0 of every line and fail the loop below for no
    // reason.
    ASSERT_FALSE(password.empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

}  // namespace
