// The load driver's bookkeeping: when a request has ended and how, latency percentiles, the
// ledger check, and reading the kernel's figures for a process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "tools/sandbox/load.hpp"

namespace {

using sandbox::LoadTracker;
using sandbox::Span;
using sandbox::State;

const sandbox::World kWorld({.seed = 3, .count = 3, .mix = sandbox::Mix{1, 0, 0, 0}});

std::string address(std::size_t i) { return kWorld.entry(i).address.to_base58(); }
std::string root(std::size_t i) { return address(i) + "withdrawal"; }

Span span(std::size_t request, std::string id, std::string parent, std::int64_t ended_ms,
          std::optional<std::string> error = {}, bool terminating = false) {
    Span s;
    s.id = std::move(id);
    s.parent = std::move(parent);
    s.address = address(request);
    s.ended_ms = ended_ms;
    s.error = std::move(error);
    s.terminating = terminating;
    s.tx_hash = "sig";
    return s;
}

TEST(LoadTracker, ARequestEndsOnceByItsSucceedingJobOrItsTerminatedRoot) {
    LoadTracker tracker(kWorld, 0, 3);
    for (std::size_t i = 0; i < 3; ++i) tracker.published(i, 1000);

    // Steps under a job and a failed delivery do not end the request; the next delivery does.
    EXPECT_FALSE(tracker.add_span(span(0, "step", "job-a", 1100)));
    EXPECT_FALSE(tracker.add_span(span(0, "job-a", root(0), 1200, "simulation failed")));
    EXPECT_TRUE(tracker.add_span(span(0, "job-b", root(0), 1800)));
    // A late duplicate delivery is counted but ends nothing twice.
    EXPECT_FALSE(tracker.add_span(span(0, "job-c", root(0), 1900)));
    // A terminal outcome closes the job first, then the root.
    EXPECT_TRUE(tracker.add_span(span(1, root(1), "", 1500, "expired", true)));
    // Spans of requests outside the run are not ours.
    Span stranger = span(2, "job", root(2), 1300);
    stranger.address = "somebody else";
    EXPECT_FALSE(tracker.add_span(stranger));

    EXPECT_EQ(tracker.ended(), 2u);
    EXPECT_EQ(tracker.at(0).state, State::landed);
    EXPECT_EQ(tracker.at(0).deliveries, 3u);
    EXPECT_EQ(tracker.at(0).spans, 4u);
    EXPECT_EQ(tracker.at(0).ended_ms, 1800);
    EXPECT_EQ(tracker.at(1).state, State::terminal);
    EXPECT_EQ(tracker.at(1).outcome, "expired");
    EXPECT_EQ(tracker.at(2).state, State::pending);
    EXPECT_THAT(tracker.overdue(5000, 4000), testing::IsEmpty());
    EXPECT_THAT(tracker.overdue(5001, 4000), testing::ElementsAre(2u));

    tracker.add_completion("{\"request_account_address\":\"" + address(2) + "\"}");
    tracker.add_completion("not json");
    EXPECT_EQ(tracker.at(2).completions, 1u);

    const auto mismatches = sandbox::ledger_mismatches(tracker, {{address(0), 1}, {address(1), 2}});
    EXPECT_THAT(mismatches, testing::ElementsAre(std::pair{address(1), std::size_t{2}}, std::pair{address(2), std::size_t{0}}));
}

// Riding out broker restarts: a request whose events went with the broker still ends when the
// ledger shows it landed; one not yet published, or already ended by its events, is left as it is.
TEST(LoadTracker, TheLedgerEndsARequestWhoseEventsWereLost) {
    LoadTracker tracker(kWorld, 0, 3);
    tracker.published(0, 1000);
    tracker.published(1, 1000);
    ASSERT_TRUE(tracker.add_span(span(1, "job", root(1), 1400)));

    EXPECT_TRUE(tracker.landed_in_ledger(address(0), 2000));
    EXPECT_FALSE(tracker.landed_in_ledger(address(0), 2100));
    EXPECT_FALSE(tracker.landed_in_ledger(address(1), 2000));
    EXPECT_FALSE(tracker.landed_in_ledger(address(2), 2000));
    EXPECT_FALSE(tracker.landed_in_ledger("somebody else", 2000));

    EXPECT_EQ(tracker.ended(), 2u);
    EXPECT_EQ(tracker.at(0).state, State::landed);
    EXPECT_EQ(tracker.at(0).ended_ms, 2000);
    EXPECT_EQ(tracker.at(1).ended_ms, 1400);
    EXPECT_EQ(tracker.at(2).state, State::pending);

    const auto duplicates = sandbox::count_duplicates({{address(0), 3}, {address(1), 0}, {address(2), 2}});
    EXPECT_EQ(duplicates.requests, 2u);
    EXPECT_EQ(duplicates.extra_landings, 3u);
}

TEST(LoadTracker, ARunCoversItsRangeOfTheWorld) {
    LoadTracker tracker(kWorld, 1, 10);
    ASSERT_EQ(tracker.size(), 2u);
    EXPECT_EQ(tracker.at(0).world_index, 1u);
    EXPECT_EQ(tracker.at(0).address, address(1));
}

TEST(LoadReport, LatencyPercentilesAreNearestRank) {
    std::vector<std::int64_t> values;
    for (std::int64_t v = 100; v >= 1; --v) values.push_back(v);
    const auto s = sandbox::summarize_latencies(values);
    EXPECT_EQ(s.count, 100u);
    EXPECT_EQ(s.p50_ms, 50);
    EXPECT_EQ(s.p90_ms, 90);
    EXPECT_EQ(s.p99_ms, 99);
    EXPECT_EQ(s.max_ms, 100);
    EXPECT_DOUBLE_EQ(s.mean_ms, 50.5);
    const auto one = sandbox::summarize_latencies({7});
    EXPECT_EQ(one.p50_ms, 7);
    EXPECT_EQ(one.p99_ms, 7);
    EXPECT_EQ(sandbox::summarize_latencies({}).count, 0u);
}

TEST(ProcStats, ReadsCpuMemoryAndThreadsFromTheKernelsText) {
    // A command name may hold spaces and parentheses.
    const std::string stat =
        "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194560 1234 0 0 0 173 29 0 0 20 0 37 0 6161 1000 200 18446744073709551615";
    EXPECT_EQ(sandbox::cpu_ticks_from_stat(stat), 202u);
    EXPECT_EQ(sandbox::cpu_ticks_from_stat("4242 (cut short) S 1 2"), std::nullopt);
    EXPECT_EQ(sandbox::cpu_ticks_from_stat("no name"), std::nullopt);

    const std::string status = "Name:\tquillon\nVmPeak:\t  900000 kB\nVmRSS:\t   34560 kB\nThreads:\t17\n";
    EXPECT_EQ(sandbox::rss_and_threads_from_status(status), (std::pair<std::uint64_t, std::uint64_t>{34560, 17}));
    EXPECT_EQ(sandbox::rss_and_threads_from_status("Name:\tzombie\nThreads:\t1\n"), std::nullopt);

    const auto self = sandbox::sample_process(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_GT(self->rss_kb, 0u);
    EXPECT_GE(self->threads, 1u);
}

}  // namespace
