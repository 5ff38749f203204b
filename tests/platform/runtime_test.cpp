#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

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

// Real readings, with the pauses taken by `pause`.
platform::TimeSource pausing_on(platform::Pause pause) {
    return platform::TimeSource(&platform::now_ms, &platform::MonotonicClock::now, std::move(pause));
}

// A background task's loop that throws is logged at ERROR and started again after its period,
// whatever it throws; one that returns ends the task.
TEST(RunRestarting, AThrowingLoopIsLoggedAndStartedAgainAfterItsPeriod) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string line;
    };
    const std::string start = "Poller failed with an exception, starting again after its period";
    const std::vector<Case> cases = {
        {"standard exception", [] { throw std::runtime_error("format broke"); }, start + ": format broke"},
        {"out of memory", [] { throw std::bad_alloc(); }, start + ": std::bad_alloc"},
        {"anything else", [] { throw 7; }, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        int rounds = 0;
        std::vector<std::chrono::nanoseconds> pauses;
        platform::run_restarting(
            "Poller", 200ms,
            pausing_on([&](std::chrono::nanoseconds pause, std::stop_token) { pauses.push_back(pause); return true; }),
            {}, [&] {
                if (++rounds < 3) c.fail();
            });
        EXPECT_EQ(rounds, 3);
        EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{200ms, 200ms}));
        const auto lines = log.entries();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.level, spdlog::level::err);
            EXPECT_EQ(line.text, c.line);
        }
    }
    // A stop during the pause after a failure ends the task.
    int rounds = 0;
    platform::run_restarting(
        "Poller", 200ms, pausing_on([](std::chrono::nanoseconds, std::stop_token) { return false; }), {}, [&] {
            ++rounds;
            throw std::runtime_error("again");
        });
    EXPECT_EQ(rounds, 1);
}

TEST(Clock, NowMsIsUnixMilliseconds) {
    const auto now = platform::now_ms();
    EXPECT_GT(now, 1'700'000'000'000);
    EXPECT_LT(now, 4'000'000'000'000);
}

// The default time source is real time: the system clock's wall time, the steady clock, and a
// pause that a stop ends at once.
TEST(Clock, TheDefaultTimeSourceReadsRealTimeAndItsPauseEndsOnAStop) {
    using namespace std::chrono_literals;
    const platform::TimeSource time;
    const auto wall_before = platform::now_ms();
    const auto monotonic_before = platform::MonotonicClock::now();
    const auto wall = time.wall_ms();
    const auto monotonic = time.monotonic();
    EXPECT_GE(wall, wall_before);
    EXPECT_LT(wall - wall_before, 60'000);
    EXPECT_GE(monotonic, monotonic_before);
    EXPECT_TRUE(time.pause(1ms));
    std::stop_source stop;
    stop.request_stop();
    const auto cpu_wall_before = platform::MonotonicClock::now();
    EXPECT_FALSE(time.pause(std::chrono::hours(1), stop.get_token()));
    EXPECT_LT(platform::MonotonicClock::now() - cpu_wall_before, 60s) << "a stopped pause must not sleep its hour";
}

}  // namespace
