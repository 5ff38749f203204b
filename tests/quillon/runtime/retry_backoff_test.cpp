#include "quillon/runtime/retry_backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillon::runtime::retry_pause;
using quillon::runtime::RetryBackoff;
using quillon::runtime::RetryBackoffPolicy;
using std::chrono::milliseconds;

TEST(RetryPause, DoublesFromTheFirstPauseUpToTheLongest) {
    struct Case {
        RetryBackoffPolicy policy;
        std::vector<milliseconds> pauses;  // after 1, 2, 3, ... failures in a row
    };
    const std::vector<Case> cases = {
        {{}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
        {{250ms, 1s}, {250ms, 500ms, 1s, 1s}},
        {{300ms, 1s}, {300ms, 600ms, 1s, 1s}},
        {{5s, 2s}, {2s, 2s}},  // a first pause beyond the ceiling is cut to it
        {{0ms, 30s}, {0ms, 0ms, 0ms}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_pause(0, c.policy), 0ms) << "no failure, no pause";
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            EXPECT_EQ(retry_pause(i + 1, c.policy), c.pauses[i])
                << (i + 1) << " failures, first " << c.policy.first.count() << " ms";
        }
    }
    // However long an outage lasts, the pause stays at the ceiling.
    EXPECT_EQ(retry_pause(1'000'000'000'000ULL), 30s);
}

TEST(RetryBackoff, GrowsWithFailuresInARowAndStartsAgainAfterASuccess) {
    RetryBackoff backoff;
    EXPECT_EQ(backoff.failed(), 1s);
    EXPECT_EQ(backoff.failed(), 2s);
    EXPECT_EQ(backoff.failed(), 4s);
    backoff.succeeded();
    EXPECT_EQ(backoff.failed(), 1s);
    EXPECT_EQ(backoff.failed(), 2s);
}

// Delivery tasks fail on threads of their own: every failure is counted once, none lost to a race.
TEST(RetryBackoff, CountsEveryFailureOfConcurrentTasksOnce) {
    // Pauses of 2^(n-1) ms tell each count apart.
    RetryBackoff backoff({1ms, milliseconds{1LL << 40}});
    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    std::vector<std::vector<milliseconds>> seen(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) seen[t].push_back(backoff.failed());
            });
        }
    }
    std::vector<milliseconds> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    for (int n = 0; n < kThreads * kEach; ++n) EXPECT_EQ(all[n], milliseconds{1LL << n}) << "failure " << n + 1;
}

}  // namespace
