#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
    auto [tx, rx] = platform::Channel<int>::create();
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([sender = tx, p] {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.send(p * 1000 + i));
        });
    }
    producers.clear();
    { auto drop = std::move(tx); }
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        const int p = *v / 1000;
        EXPECT_GT(*v % 1000, last[p]);
        last[p] = *v % 1000;
        ++count;
    }
    EXPECT_EQ(count, 400);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = platform::Channel<int>::create();
    ASSERT_TRUE(tx.send(1));
    { auto drop = std::move(rx); }
    auto r = tx.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "channel closed");
}

TEST(Channel, ReceiveStopsOnStopToken) {
    auto [tx, rx] = platform::Channel<int>::create();
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.recv(stop.get_token()));
    // Without the stop the receive would wait for ever; the bound leaves a loaded machine room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SleepFor, WakesEarlyOnStopAndRunsFullOtherwise) {
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(30ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::sleep_for(10s, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // half the sleep: the stop ended it

    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::sleep_for(40ms, std::stop_source().get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(SleepFor, HugeDurationStillSleepsUntilStopped) {
    std::stop_source stop;
    // Taken before the stopper starts: a slow thread start must not shorten the measured sleep.
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_FALSE(platform::sleep_for(std::chrono::nanoseconds::max(), stop.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(Task, DestructionStopsAndJoins) {
    std::atomic<bool> finished{false};
    {
        platform::Task task([&](std::stop_token stop) {
            platform::sleep_for(1h, stop);
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

TEST(Clock, NowMsIsUnixMilliseconds) {
    const auto now = platform::now_ms();
    EXPECT_GT(now, 1'700'000'000'000);
    EXPECT_LT(now, 4'000'000'000'000);
}

}  // namespace
