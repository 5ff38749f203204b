/*
 * Checks delivery streams against a live broker: the prefetch window, settlement, headers and body
 * sizes, and the ways in which a stream can be refused or end. Each test fills or declares a queue
 * of its own through QueuedMessages, opens a consumer from that connection and reads it with
 * bounded waits, so a silent broker fails the test and does not hang it. Several tests finish by
 * counting the queue's messages through a separate probe. That count leaves out messages a
 * consumer still holds, so unsettled ones appear in it only after the consumer is closed.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"

namespace {

using common::amqp::AmqpConnection;
using common::amqp::Delivery;
using common::amqp::DeliveryStream;
using common::amqp::ExchangeKind;
using namespace std::chrono_literals;

// A queue of its own, bound to an exchange of its own under "900", with `count` messages
// "0", "1", ... waiting in it.
struct QueuedMessages {
    QueuedMessages(const std::string& url, int count)
        : cleanup(url), exchange(cleanup.new_exchange("ex")), queue(cleanup.new_queue("q")) {
        auto made = AmqpConnection::create(url, exchange, queue);
        connection = std::move(*made);
        // Exchange, queue and binding must exist before the first publication, because an exchange
        // drops a message that no binding matches.
        EXPECT_TRUE(connection->create_exchange(ExchangeKind::direct(), {}));
        EXPECT_TRUE(connection->create_queue({}));
        EXPECT_TRUE(connection->bind_queue("900", {}));
        for (int i = 0; i < count; ++i) {
            // Waiting for each confirmation means that the broker has taken all messages, in
            // order, by the time the constructor returns.
            auto published = connection->publish_message_confirmed("900", platform::as_bytes(std::to_string(i)), {});
            EXPECT_TRUE(published) << published.error().message;
        }
    }

    // Must stay the first member: the two names are made from it, and as it is destroyed last, the
    // queue is deleted after the connection has gone.
    broker_tools::Cleanup cleanup;
    std::string exchange;
    std::string queue;
    std::optional<AmqpConnection> connection;
};

std::string body_of(const Delivery& delivery) { return platform::to_string(delivery.data); }

TEST(DeliveryStreamBroker, PrefetchBoundsUnsettledDeliveries) {
    QUILLON_REQUIRE_BROKER(url);
    QueuedMessages queued(url, 60);
    auto stream = queued.connection->get_consumer(50);
    ASSERT_TRUE(stream) << stream.error().message;

    // Of the 60 messages, "0" to "49" fill the window. The 700 ms after the fiftieth would catch
    // another one, which would make the size 51.
    auto deliveries = broker_tools::drain_deliveries(*stream, 50, 700ms);
    ASSERT_EQ(deliveries.size(), 50u);
    ASSERT_TRUE(deliveries.front().acker.ack());
    auto next = broker_tools::next_within(*stream, 30s);
    ASSERT_TRUE(next.item && *next.item) << "a settlement frees one place in the window";
    EXPECT_EQ(body_of(**next.item), "50");
    // One acknowledgement frees one place, which "50" has taken, so "51" stays with the broker.
    EXPECT_TRUE(broker_tools::next_within(*stream, 500ms).timed_out);
}

// A delivery carries the message's headers of the kinds a field value holds: texts, integers and
// booleans as published.
TEST(DeliveryStreamBroker, DeliveriesCarryTheirHeaders) {
    QUILLON_REQUIRE_BROKER(url);
    QueuedMessages queued(url, 0);
    common::amqp::MessageProperties properties;
    properties.headers = common::amqp::FieldTable{
        {"x-text", std::string("one,two")}, {"x-count", std::int64_t{-7}}, {"x-flag", true}};
    ASSERT_TRUE(queued.connection->publish_message_confirmed("900", platform::as_bytes("with"), properties));
    ASSERT_TRUE(queued.connection->publish_message_confirmed("900", platform::as_bytes("without"), {}));
    auto stream = queued.connection->get_consumer(10);
    ASSERT_TRUE(stream) << stream.error().message;
    auto deliveries = broker_tools::drain_deliveries(*stream, 2, 10s);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(body_of(deliveries[0]), "with");
    // Compares the whole table, so a header that is lost, added or changed fails the test.
    EXPECT_EQ(deliveries[0].headers, *properties.headers);
    EXPECT_TRUE(deliveries[1].headers.empty());
}

TEST(DeliveryStreamBroker, AckRemovesNackRequeuesAndEachHandleSettlesOnce) {
    QUILLON_REQUIRE_BROKER(url);
    QueuedMessages queued(url, 3);
    {
        auto stream = queued.connection->get_consumer(10);
        ASSERT_TRUE(stream) << stream.error().message;
        auto deliveries = broker_tools::drain_deliveries(*stream, 3, 500ms);
        ASSERT_EQ(deliveries.size(), 3u);
        EXPECT_EQ(body_of(deliveries[0]), "0");

        ASSERT_TRUE(deliveries[0].acker.ack());
        // RabbitMQ closes the channel when a delivery tag is settled twice, which would take the
        // other deliveries with it, so the handle has to refuse the second call itself.
        auto again = deliveries[0].acker.nack({.multiple = false, .requeue = true});
        ASSERT_FALSE(again) << "a second settlement must not reach the broker";
        EXPECT_EQ(again.error().message, "the delivery was already settled");

        // This is the queue's only consumer, so the message comes back on the same stream, as a
        // new delivery with its own handle.
        ASSERT_TRUE(deliveries[1].acker.nack({.multiple = false, .requeue = true}));
        auto redelivered = broker_tools::next_within(*stream, 30s);
        ASSERT_TRUE(redelivered.item && *redelivered.item);
        EXPECT_EQ(body_of(**redelivered.item), "1");
        // The channel survived the refused double settlement: this acknowledgement is applied.
        ASSERT_TRUE((*redelivered.item)->acker.ack());

        // Without requeue the message leaves the queue for good, so the stream stays silent.
        ASSERT_TRUE(deliveries[2].acker.nack({.multiple = false, .requeue = false}));
        EXPECT_TRUE(broker_tools::next_within(*stream, 300ms).timed_out);
    }
    // Acknowledged and dropped messages are gone once the consumer is closed.
    broker_tools::Probe probe(url);
    EXPECT_EQ(probe.message_count(queued.queue), 0u);
}

TEST(DeliveryStreamBroker, UnsettledDeliveriesReturnToTheQueueWhenTheStreamIsDropped) {
    QUILLON_REQUIRE_BROKER(url);
    QueuedMessages queued(url, 4);
    std::optional<Delivery> kept;
    {
        auto stream = queued.connection->get_consumer(10);
        ASSERT_TRUE(stream);
        auto deliveries = broker_tools::drain_deliveries(*stream, 4, 500ms);
        ASSERT_EQ(deliveries.size(), 4u);
        ASSERT_TRUE(deliveries[0].acker.ack());
        // Moved out of the block so that the handle outlives the stream and is used after its
        // channel has closed.
        kept.emplace(std::move(deliveries[1]));
    }
    auto late = kept->acker.ack();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "the consumer's channel is closed");
    broker_tools::Probe probe(url);
    // The broker takes the unsettled deliveries back as it closes the channel.
    const std::uint32_t count = probe.message_count_reaching(queued.queue, 3);
    // Four messages less the one acknowledged; the kept one counts as well, since its late
    // acknowledgement was refused.
    EXPECT_EQ(count, 3u);
}

// Bytes the process's heap holds (small blocks and mapped large ones).
std::size_t heap_in_use() {
    // glibc may serve large requests by mapping memory, which uordblks does not count; without
    // hblkhd, held bodies of 8 MiB could go unnoticed.
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A body whose content header declares more than the stream's cap is read and dropped frame by
// frame: it arrives with its declared size and no bytes, so a burst of them holds no memory, and
// the deliveries around them arrive whole.
TEST(DeliveryStreamBroker, BodiesOverTheCapAreDeliveredWithoutTheirBytes) {
    QUILLON_REQUIRE_BROKER(url);
    constexpr std::size_t kCap = 1u << 20;
    constexpr std::size_t kHuge = 8u << 20;
    // Exactly 1 MiB is still kept and one byte more is dropped. The six large bodies make up the
    // burst, and the small ones at the end show that the stream still finds the frame boundaries
    // after dropping.
    const std::vector<std::size_t> sizes = {100, kCap, kCap + 1, kHuge, kHuge, kHuge, kHuge, kHuge, kHuge, 0, 50};
    QueuedMessages queued(url, 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each body repeats one letter, 'a' for index 0 up to 'k' for index 10, so bytes from a
        // neighbouring message would be noticed.
        const std::string body(sizes[i], static_cast<char>('a' + i));
        auto published = queued.connection->publish_message_confirmed("900", platform::as_bytes(body), {});
        ASSERT_TRUE(published) << published.error().message;
    }
    std::vector<Delivery> deliveries;
    // Reserved before the first measurement, so that the vector's own storage does not count as
    // growth.
    deliveries.reserve(sizes.size());
    const std::size_t before = heap_in_use();
    auto stream = queued.connection->get_consumer(50, kCap);
    ASSERT_TRUE(stream) << stream.error().message;

    // Every delivery is kept until the last has come: what the stream hands over stays held.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto next = broker_tools::next_within(*stream, 60s);
        ASSERT_TRUE(next.item && *next.item) << "delivery " << i;
        deliveries.push_back(std::move(**next.item));
    }
    // The sizes are unsigned, so the check below subtracts only if the heap has grown; a heap that
    // shrank counts as no growth.
    const std::size_t after = heap_in_use();
    // The kept body of exactly the cap and the buffers of one frame; dropped bodies add nothing
    // (holding them would take 48 MiB).
    EXPECT_LT(after > before ? after - before : 0, 4 * kCap);

    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deliveries[i].body_size, sizes[i]);
        const bool kept = sizes[i] <= kCap;
        // Sizes 0 and kCap + 1 both give an empty body; body_size alone tells an empty message
        // from a dropped one.
        EXPECT_EQ(body_of(deliveries[i]), kept ? std::string(sizes[i], static_cast<char>('a' + i)) : "");
        ASSERT_TRUE(deliveries[i].acker.ack());
    }
    EXPECT_TRUE(broker_tools::next_within(*stream, 300ms).timed_out);
    broker_tools::Probe probe(url);
    EXPECT_EQ(probe.message_count(queued.queue), 0u);
}

TEST(DeliveryStreamBroker, SettlementsFromManyThreadsAreAllApplied) {
    QUILLON_REQUIRE_BROKER(url);
    constexpr int kMessages = 200;
    QueuedMessages queued(url, kMessages);
    // The window is as large as the number of messages, so all of them can be out at once and
    // settlements overlap with reading.
    auto stream = queued.connection->get_consumer(kMessages);
    ASSERT_TRUE(stream);

    // Every message is first rejected back to the queue from one of several threads, then
    // acknowledged when it comes again; the stream is read while settlements go out.
    std::mutex mutex;
    std::set<std::string> requeued;
    std::set<std::string> acknowledged;
    std::atomic<int> failures{0};
    std::vector<std::thread> settlers;
    while (static_cast<int>(acknowledged.size()) < kMessages) {
        auto next = broker_tools::next_within(*stream, 30s);
        ASSERT_TRUE(next.item && *next.item) << "stream stopped after " << acknowledged.size() << " acknowledgements";
        auto delivery = std::move(**next.item);
        std::string body = body_of(delivery);
        bool first_time = false;
        {
            std::lock_guard lock(mutex);
            // insert reports true for a body not seen before, so its first delivery is rejected
            // and the next one acknowledged. For 200 messages that makes 400 deliveries and as
            // many threads.
            first_time = requeued.insert(body).second;
            if (!first_time) acknowledged.insert(body);
        }
        // The delivery moves into its thread, so each handle is settled by one thread, while all
        // of them share the consumer's channel.
        settlers.emplace_back([delivery = std::move(delivery), first_time, &failures]() mutable {
            auto settled = first_time ? delivery.acker.nack({.multiple = false, .requeue = true})
                                      : delivery.acker.ack();
            if (!settled) ++failures;
        });
    }
    // A body enters `acknowledged` before its thread has sent the acknowledgement, so the loop can
    // end with settlements still under way. Joining completes them before the failures are read
    // and the consumer is closed.
    for (auto& settler : settlers) settler.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(broker_tools::next_within(*stream, 300ms).timed_out);
    stream = platform::fail_internal("dropped");  // closes the consumer
    broker_tools::Probe probe(url);
    // An acknowledgement that was not applied would have put its message back as the consumer
    // closed, and it would be counted here.
    EXPECT_EQ(probe.message_count(queued.queue), 0u);
}

TEST(DeliveryStreamBroker, StreamEndsWhenTheQueueIsDeleted) {
    QUILLON_REQUIRE_BROKER(url);
    QueuedMessages queued(url, 0);
    auto stream = queued.connection->get_consumer(5);
    ASSERT_TRUE(stream);
    broker_tools::Probe(url).delete_queue(queued.queue);
    auto next = broker_tools::next_within(*stream, 30s);
    // No item without a timeout means that the stream ended by itself; a stream that merely stayed
    // silent would set timed_out.
    EXPECT_FALSE(next.timed_out);
    EXPECT_FALSE(next.item.has_value()) << "the broker's cancellation ends the stream";
}

TEST(DeliveryStreamBroker, StreamReportsAndEndsWhenTheBrokerClosesItsConnection) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    // A user of its own limits the forced close to this test's connections. It is declared before
    // `queued` because the cleanup in there logs in as this user, who must still exist then.
    broker_tools::TestUser user(url);
    QueuedMessages queued(user.url(), 1);
    auto stream = queued.connection->get_consumer(5);
    ASSERT_TRUE(stream);
    auto first = broker_tools::next_within(*stream, 30s);
    ASSERT_TRUE(first.item && *first.item);

    user.close_connections();

    auto error = broker_tools::next_within(*stream, 30s);
    ASSERT_TRUE(error.item.has_value());
    ASSERT_FALSE(*error.item);
    // Looks for a part of the message only, as the broker adds the reason text given to the close
    // command.
    EXPECT_NE(error.item->error().message.find("the broker closed the connection: 320 CONNECTION_FORCED"),
              std::string::npos)
        << error.item->error().message;
    auto end = broker_tools::next_within(*stream, 30s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_FALSE(end.item.has_value());
    // The first delivery was left unsettled until now, so the refusal comes from the closed
    // channel and not from an earlier settlement.
    EXPECT_FALSE((*first.item)->acker.ack()) << "nothing can be settled on a closed channel";
}

TEST(DeliveryStreamBroker, RefusedConsumptionComesBack) {
    QUILLON_REQUIRE_BROKER(url);
    QueuedMessages queued(url, 0);
    broker_tools::Probe holder(url);
    // Must come before get_consumer, and `holder` must stay alive through it: the broker refuses
    // other consumers only while the exclusive one exists.
    holder.consume_exclusively(queued.queue);
    auto stream = queued.connection->get_consumer(50);
    // The refusal comes back from get_consumer itself, so the caller gets an error and no stream
    // that would fail on its first read.
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().message.find("403 ACCESS_REFUSED"), std::string::npos) << stream.error().message;
}

}  // namespace
