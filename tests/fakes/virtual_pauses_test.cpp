/*
 * Checks a fake pause that moves a per-thread virtual clock instead of sleeping. A pause ending
 * before the horizon given at construction returns true at once, while one reaching it blocks
 * until its stop token fires and then returns false. A test that wants to see a pause park must
 * run it on another thread and wait for it to park before asking for the stop.
 */
#include "fakes/virtual_pauses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakes::VirtualPauses;

TEST(VirtualPauses, PausesWithinTheHorizonReturnAtOnceAndTheOneReachingItParksUntilTheStop) {
    VirtualPauses pauses(1s);
    const auto pause = pauses.pause();
    std::stop_source stop;
    std::vector<bool> results;
    std::jthread loop([&] {
        results.push_back(pause(400ms, stop.get_token()));
        results.push_back(pause(599ms, stop.get_token()));  // ends at 999 ms
        results.push_back(pause(1ms, stop.get_token()));    // would end at 1 s: parks
    });
    ASSERT_TRUE(pauses.wait_parked(1, 30s));
    stop.request_stop();
    // The join must come before the results are read, since the loop's thread fills the vector
    // without a lock.
    loop.join();
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(pauses.asked(), (std::vector<std::chrono::nanoseconds>{400ms, 599ms, 1ms}));
}

TEST(VirtualPauses, EveryThreadHasAClockOfItsOwn) {
    VirtualPauses pauses(1s);
    const auto pause = pauses.pause();
    const auto clock = pauses.clock();
    const platform::MonotonicClock::time_point zero{};
    std::stop_source stop;
    EXPECT_EQ(clock(), zero);
    EXPECT_TRUE(pause(900ms, stop.get_token()));
    EXPECT_EQ(clock(), zero + 900ms);
    bool other = false;
    std::jthread([&] {
        EXPECT_EQ(clock(), zero);
        // On a shared clock this pause would run from 900 ms to 1.8 s and park for good, as
        // nothing here requests the stop.
        other = pause(900ms, stop.get_token());
        EXPECT_EQ(clock(), zero + 900ms);
    }).join();
    EXPECT_TRUE(other);
    EXPECT_FALSE(pauses.wait_parked(1, 10ms));
}

TEST(VirtualPauses, TheTimeSourceReadsAndPausesOnTheCallingThreadsClock) {
    VirtualPauses pauses(1s);
    const platform::TimeSource time = pauses.time_source(1'700'000'000'000);
    const platform::MonotonicClock::time_point zero{};
    EXPECT_EQ(time.wall_ms(), 1'700'000'000'000);
    EXPECT_TRUE(time.pause(250ms));
    EXPECT_EQ(time.monotonic(), zero + 250ms);
    EXPECT_EQ(time.wall_ms(), 1'700'000'000'250);
    std::jthread([&] { EXPECT_EQ(time.wall_ms(), 1'700'000'000'000); }).join();
    EXPECT_EQ(pauses.asked(), (std::vector<std::chrono::nanoseconds>{250ms}));
}

TEST(VirtualPauses, AStopAskedBeforeAPauseEndsTheLoop) {
    VirtualPauses pauses(1s);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(pauses.pause()(1ms, stop.get_token()));
    // 2 s is past the horizon, so only the stop already asked keeps this call from blocking the
    // test.
    EXPECT_FALSE(pauses.pause()(2s, stop.get_token()));
}

}  // namespace
