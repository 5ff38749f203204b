#include "quillon/background/checkpoint_events_publisher.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clients/amqp_publisher.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/log_capture.hpp"
#include "fakes/virtual_pauses.hpp"

namespace {

using namespace std::chrono_literals;
using common::amqp::ExchangeKind;
using common::clients::AmqpPublisher;
using common::shared_structs::checkpoint_event_struct::write_json;
using quillon::CheckpointEventsChannel;
using quillon::background::GenericOtelEventPayload;

GenericOtelEventPayload span(std::string id, std::optional<std::string> parent = std::nullopt) {
    GenericOtelEventPayload payload;
    payload.span_id = std::move(id);
    payload.parent_span_id = std::move(parent);
    payload.started_at_ms = 1700000000000;
    payload.name = "Send transaction";
    return payload;
}

std::vector<std::string> span_ids(const std::vector<std::vector<GenericOtelEventPayload>>& lists) {
    std::vector<std::string> ids;
    for (const auto& list : lists) {
        for (const auto& payload : list) ids.push_back(payload.span_id);
    }
    return ids;
}

// Takes messages from the queue until `count` arrived or `limit` passed.
std::vector<broker_tools::Probe::Message> take_messages(broker_tools::Probe& probe, const std::string& queue,
                                                        std::size_t count, std::chrono::milliseconds limit) {
    std::vector<broker_tools::Probe::Message> messages;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (messages.size() < count && std::chrono::steady_clock::now() < give_up) {
        if (auto message = probe.get(queue)) {
            messages.push_back(std::move(*message));
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return messages;
}

bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return flag.load();
}

// A fanout checkpoint exchange with one queue bound to it, removed after the test.
struct CheckpointExchange {
    explicit CheckpointExchange(const std::string& url)
        : probe(url), exchange(broker_tools::unique_name("checkpoint-ex")),
          queue(broker_tools::unique_name("checkpoint-q")) {}
    ~CheckpointExchange() {
        probe.delete_queue(queue);
        probe.delete_exchange(exchange);
    }
    void bind_queue() {
        probe.declare_queue(queue, false);
        probe.bind(queue, exchange, "");
    }

    broker_tools::Probe probe;
    std::string exchange;
    std::string queue;
};

TEST(ReceiveCheckpointEventLists, TakesQueuedListsInOrderUpToTheLimitPerCycle) {
    auto [sender, receiver] = CheckpointEventsChannel::create();
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(sender.send({span("s" + std::to_string(i))}));

    auto first = quillon::background::receive_checkpoint_event_lists(receiver, 100);
    auto second = quillon::background::receive_checkpoint_event_lists(receiver, 100);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 100u);
    ASSERT_EQ(second->size(), 50u);
    EXPECT_EQ(span_ids(*first).front(), "s0");
    EXPECT_EQ(span_ids(*first).back(), "s99");
    EXPECT_EQ(span_ids(*second).front(), "s100");
    EXPECT_EQ(span_ids(*second).back(), "s149");

    // Waiting: a stop ends the wait; once every sender is gone and nothing is queued, the channel
    // reports its end.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_FALSE(quillon::background::receive_checkpoint_event_lists(receiver, 100, stop.get_token()));
    ASSERT_TRUE(sender.send({}));
    { auto gone = std::move(sender); }
    auto last = quillon::background::receive_checkpoint_event_lists(receiver, 100);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 1u);
    EXPECT_FALSE(quillon::background::receive_checkpoint_event_lists(receiver, 100));
}

TEST(CheckpointEventsPublisherBroker, OneMessagePerRecordThenEndsWhenTheChannelCloses) {
    QUILLON_REQUIRE_BROKER(url);
    CheckpointExchange topology(url);
    auto publisher = AmqpPublisher::create(url, topology.exchange, ExchangeKind::fanout(), {});
    ASSERT_TRUE(publisher) << publisher.error().message;
    topology.bind_queue();
    test_support::LogCapture log;

    // A burst larger than one cycle, with a delivery's [job, root] list and an empty list inside.
    std::vector<std::vector<GenericOtelEventPayload>> lists;
    for (int i = 0; i < 120; ++i) lists.push_back({span("step-" + std::to_string(i), "job-1")});
    lists.insert(lists.begin() + 60, {span("job-1", "addrswap"), span("addrswap")});
    lists.insert(lists.begin() + 61, {});
    lists.back().back().error = "quote \"refused\"\n";
    std::vector<std::string> expected;
    for (const auto& list : lists) {
        for (const auto& payload : list) expected.push_back(write_json(payload));
    }

    auto [sender, receiver] = CheckpointEventsChannel::create();
    for (auto& list : lists) ASSERT_TRUE(sender.send(std::move(list)));
    std::atomic<bool> ended{false};
    std::jthread task([&, publisher = *publisher, receiver = std::move(receiver)](std::stop_token stop) mutable {
        quillon::background::start_checkpoint_events_publisher(publisher, std::move(receiver), stop);
        ended = true;
    });

    const auto messages = take_messages(topology.probe, topology.queue, expected.size(), 60s);
    ASSERT_EQ(messages.size(), expected.size());
    // Records are published one after the other, each on a channel of its own whose close is not
    // awaited, so the broker may let a record overtake its neighbour on the way to the queue:
    // what must hold is one message per record, none lost and none doubled.
    std::vector<std::string> bodies;
    for (const auto& message : messages) {
        bodies.push_back(message.body);
        EXPECT_EQ(message.exchange, topology.exchange);
        EXPECT_EQ(message.routing_key, "");
        EXPECT_EQ(message.property_flags, 0u);
    }
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
    EXPECT_FALSE(ended.load()) << "the task must wait while senders remain";

    { auto gone = std::move(sender); }
    EXPECT_TRUE(wait_until(ended, 30s)) << "every sender gone: the task ends";
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(topology.probe.get(topology.queue)) << "no record is published twice";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Starting checkpoint events publisher task"});
}

TEST(CheckpointEventsPublisherBroker, FailedPublishDropsThatRecordOnlyAndStopEndsTheTask) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    broker_tools::TestUser user(url);
    CheckpointExchange topology(url);
    auto publisher = AmqpPublisher::create(user.url(), topology.exchange, ExchangeKind::fanout(), {});
    ASSERT_TRUE(publisher) << publisher.error().message;
    topology.bind_queue();
    test_support::LogCapture log;

    auto [sender, receiver] = CheckpointEventsChannel::create();
    std::jthread task([publisher = *publisher, receiver = std::move(receiver)](std::stop_token stop) mutable {
        quillon::background::start_checkpoint_events_publisher(publisher, std::move(receiver), stop);
    });

    ASSERT_TRUE(sender.send({span("before")}));
    auto before = take_messages(topology.probe, topology.queue, 1, 30s);
    ASSERT_EQ(before.size(), 1u);

    // The broker refuses every new connection of the publisher's user while the password is wrong.
    ASSERT_EQ(broker_tools::rabbitmqctl({"change_password", user.name(), "pw-other"}).exit_status, 0);
    user.close_connections();
    std::this_thread::sleep_for(200ms);
    const std::string failure =
        "Failed to publish checkpoint events payload to rabbitmq due to: [AmqpPublisherClient] Failed to publish "
        "message to amqp due to: ";
    ASSERT_TRUE(sender.send({span("lost")}));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!log.contains(failure) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains(spdlog::level::err, failure)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("[AmqpPublisherClient] Failed to publish message to amqp due to: "), 2u)
        << "the publisher's own line and the task's";

    ASSERT_EQ(broker_tools::rabbitmqctl({"change_password", user.name(), user.password()}).exit_status, 0);
    ASSERT_TRUE(sender.send({span("after")}));
    auto after = take_messages(topology.probe, topology.queue, 1, 30s);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front().body, write_json(span("after")));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(topology.probe.get(topology.queue)) << "the failed record is not published again";

    // Senders remain, so only the stop ends it (without it the join would wait for ever; the
    // bound leaves a loaded machine room).
    const auto stopping = std::chrono::steady_clock::now();
    task.request_stop();
    task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(user.password()), std::string::npos) << line;
        EXPECT_EQ(line.find(broker_tools::password_of(url)), std::string::npos) << line;
    }
}

// What a sink throws: none of the standard exceptions, which the logger would swallow, so it leaves
// the logging call like any failure thrown inside the publishing loop.
struct SinkFailure {};

// A sink that throws once, on the first line that starts with `start`.
class ThrowOnceSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ThrowOnceSink(std::string start) : start_(std::move(start)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view line(message.payload.data(), message.payload.size());
        if (!thrown_ && line.starts_with(start_)) {
            thrown_ = true;
            throw SinkFailure{};
        }
    }
    void flush_() override {}

private:
    const std::string start_;
    bool thrown_ = false;
};

bool wait_for_line(const test_support::LogCapture& log, std::string_view text, std::size_t count,
                   std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (log.count(text) < count && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return log.count(text) >= count;
}

// A failure thrown while a record is handled costs that record only: it is logged at ERROR, and
// after its pause (here a virtual one) the loop takes the records sent later.
TEST(CheckpointEventsPublisher, AFailureThrownWhilePublishingRestartsTheLoopAfterItsPause) {
    test_support::LogCapture log;
    const std::string lost = "Failed to publish checkpoint events payload to rabbitmq due to: ";
    // Added before the task starts: the logger's sink list is not guarded against a logging thread.
    spdlog::default_logger()->sinks().push_back(std::make_shared<ThrowOnceSink>(lost));
    // Nothing listens on port 1: every publication fails at once, and the task logs it.
    auto connection = common::amqp::AmqpConnection::create("amqp://u:p@127.0.0.1:1/%2f", "checkpoints", std::nullopt);
    ASSERT_TRUE(connection) << connection.error().message;
    fakes::VirtualPauses pauses(1h);

    auto [sender, receiver] = CheckpointEventsChannel::create();
    std::jthread task([publisher = AmqpPublisher::on_declared_exchange(std::move(*connection)),
                       receiver = std::move(receiver), time = pauses.time_source()](std::stop_token stop) mutable {
        quillon::background::start_checkpoint_events_publisher(publisher, std::move(receiver), stop, time);
    });

    ASSERT_TRUE(sender.send({span("thrown")}));
    const std::string restarted = "Checkpoint events publisher failed with an exception, starting again after its period";
    ASSERT_TRUE(wait_for_line(log, restarted, 1, 30s)) << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(sender.send({span("after the restart")}));
    EXPECT_TRUE(wait_for_line(log, lost, 2, 30s)) << "the record after the restart is handled";

    // The last sender gone, the loop ends on its own: the task is the loop started again.
    { auto closing = std::move(sender); }
    task.join();
    EXPECT_TRUE(log.contains(spdlog::level::err, restarted));
    EXPECT_EQ(log.count(restarted), 1u);
    EXPECT_EQ(pauses.asked(), std::vector<std::chrono::nanoseconds>{quillon::background::kPublisherRestartPause});
}

}  // namespace
