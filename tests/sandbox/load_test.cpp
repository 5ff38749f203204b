// The load driver's bookkeeping: when a request has ended and how, latency percentiles, the
// ledger check, and reading the kernel's figures for a process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
    // The signatures they name, each once: one completion message per attempt.
    for (const char* signature : {"s1", "s2", "s1"}) {
        tracker.add_completion(nlohmann::json{{"request_account_address", address(1)}, {"transaction_hash", signature}}.dump());
    }
    EXPECT_EQ(tracker.at(1).completions, 3u);
    EXPECT_EQ(tracker.at(1).completion_signatures, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(sandbox::completion_names_landing(tracker.at(1), {"s0", "s2"}));
    EXPECT_FALSE(sandbox::completion_names_landing(tracker.at(1), {"s3"}));
    EXPECT_FALSE(sandbox::completion_names_landing(tracker.at(2), {"s1"})) << "its message named no signature";

    const auto mismatches = sandbox::ledger_mismatches(tracker.requests(), {{address(0), 1}, {address(1), 2}});
    EXPECT_THAT(mismatches, testing::ElementsAre(std::pair{address(1), std::size_t{2}}, std::pair{address(2), std::size_t{0}}));
}

// Each row: the spans one request's deliveries published, in their order, and what the fake
// network's ledger shows (none: the run keeps no ledger) -> the end the run counts it in, and
// whether it landed and was closed as failed all the same (an error of the run).
TEST(LoadTracker, TellsLandedTerminalAndNotEndedApart) {
    enum class Sent { job_carried_out, job_closed, job_failed, root_closed, root_closed_without_reason };
    struct Case {
        const char* name;
        std::vector<Sent> spans;
        std::optional<std::size_t> ledger;
        sandbox::End end;
        std::string outcome;
        bool closed_as_failed;
    };
    using enum Sent;
    using sandbox::End;
    const std::vector<Case> cases = {
        {"carried out", {job_carried_out}, 1, End::landed, "sig", false},
        {"carried out, no ledger", {job_carried_out}, std::nullopt, End::landed, "sig", false},
        {"terminal: its job closes first, then its root", {job_closed, root_closed}, 0, End::terminal, "Request expired", false},
        {"terminal, no ledger", {job_closed, root_closed}, std::nullopt, End::terminal, "Request expired", false},
        {"terminal without a reason", {job_closed, root_closed_without_reason}, 0, End::terminal, "(no reason given)", false},
        {"a terminal outcome's job before its root came", {job_closed}, 0, End::not_ended, "", false},
        {"retried, then carried out", {job_failed, job_carried_out}, 1, End::landed, "sig", false},
        {"retried and never carried out", {job_failed, job_failed}, 0, End::not_ended, "node is behind", false},
        {"landed in the ledger, its events lost", {}, 1, End::landed, "", false},
        {"reported carried out, never landed", {job_carried_out}, 0, End::not_ended, "sig", false},
        {"landed, then closed for good on a second delivery", {job_closed, root_closed}, 1, End::landed, "Request expired", true},
        // The first end seen is the landing; the later closing must still be counted.
        {"reported carried out, then closed for good on a second delivery", {job_carried_out, job_closed, root_closed}, 1,
         End::landed, "sig", true},
    };
    const sandbox::World world({.seed = 5, .count = cases.size(), .mix = sandbox::Mix{1, 0, 0, 0}});
    LoadTracker tracker(world, 0, cases.size());
    std::map<std::string, std::size_t> ledger;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string address = world.entry(i).address.to_base58();
        const std::string root = address + "withdrawal";
        tracker.published(i, 1000);
        std::int64_t at = 1100;
        for (const Sent sent : c.spans) {
            Span s;
            s.address = address;
            s.ended_ms = at += 100;
            switch (sent) {
                case job_carried_out: s.tx_hash = "sig"; [[fallthrough]];
                case job_closed:
                case job_failed:
                    s.id = "job-" + std::to_string(at);
                    s.parent = root;
                    if (sent == job_failed) s.error = "node is behind";
                    break;
                case root_closed: s.error = "Request expired"; [[fallthrough]];
                case root_closed_without_reason:
                    s.id = root;
                    s.terminating = true;
                    break;
            }
            tracker.add_span(s);
        }
        if (c.ledger.value_or(0) > 0) ledger[address] = *c.ledger;
        const auto& request = tracker.at(i);
        EXPECT_EQ(sandbox::end_of(request, c.ledger), c.end) << c.name << ": " << sandbox::to_string(sandbox::end_of(request, c.ledger));
        EXPECT_EQ(request.outcome, c.outcome) << c.name;
        EXPECT_EQ(sandbox::landed_then_closed_as_failed(request, c.ledger.value_or(0)), c.closed_as_failed) << c.name;
        EXPECT_EQ(request.deliveries, static_cast<std::size_t>(std::count_if(c.spans.begin(), c.spans.end(), [](Sent sent) {
                      return sent == job_carried_out || sent == job_closed || sent == job_failed;
                  }))) << c.name;
    }

    // Over the run: with its ledger, a request counts as landed only when the ledger shows it (the
    // rows "no ledger" then count by the ledger too, where they did not land); without one, by
    // the events alone.
    const auto with_ledger = sandbox::count_ends(tracker.requests(), ledger);
    EXPECT_EQ(with_ledger.landed, 5u);
    EXPECT_EQ(with_ledger.terminal, 3u);
    EXPECT_EQ(with_ledger.not_ended, 4u);
    EXPECT_EQ(with_ledger.landed_closed_as_failed, 2u);
    EXPECT_EQ(with_ledger.terminal_reasons,
              (std::map<std::string, std::size_t>{{"Request expired", 2}, {"(no reason given)", 1}}));
    const auto by_events = sandbox::count_ends(tracker.requests(), std::nullopt);
    EXPECT_EQ(by_events.landed, 5u);
    EXPECT_EQ(by_events.terminal, 4u);
    EXPECT_EQ(by_events.not_ended, 3u);
    EXPECT_EQ(by_events.landed_closed_as_failed, 0u) << "without a ledger nothing is known to have landed";
}

// A delivery counts in the second its job ended in; failed ones are counted apart.
TEST(LoadTracker, CountsDeliveriesPerSecond) {
    LoadTracker tracker(kWorld, 0, 3);
    tracker.add_span(span(0, "job-a", root(0), 4'100, "node is behind"));
    tracker.add_span(span(0, "job-b", root(0), 4'900, "node is behind"));
    tracker.add_span(span(0, "job-c", root(0), 6'000));
    tracker.add_span(span(1, "step", "job-x", 6'100));  // a step, not a delivery
    const auto& per_second = tracker.deliveries_per_second();
    ASSERT_EQ(per_second.size(), 2u);
    EXPECT_EQ(per_second.at(4).deliveries, 2u);
    EXPECT_EQ(per_second.at(4).failed, 2u);
    EXPECT_EQ(per_second.at(6).deliveries, 1u);
    EXPECT_EQ(per_second.at(6).failed, 0u);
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

// The report gives each request's spans as steps timed from its publication, so that where a
// slower run's time went can be read step by step.
TEST(LoadTracker, TheReportTimesEachStepFromTheRequestsPublication) {
    LoadTracker tracker(kWorld, 0, 2);
    tracker.published(0, 10'000);
    Span step = span(0, "step", "job", 10'250);
    step.name = "Get BLS signature";
    step.started_ms = 10'200;
    tracker.add_span(step);
    Span job = span(0, "job", root(0), 11'400);
    job.name = "Execute withdrawal";
    job.started_ms = 10'003;
    tracker.add_span(job);

    const sandbox::LoadSample none;
    const auto report = sandbox::load_report(tracker, {}, {}, none, none, none, nlohmann::json::object());
    const auto& requests = report.at("requests");
    EXPECT_EQ(requests.at(0).at("steps"),
              nlohmann::json::parse(R"([["Get BLS signature", 200, 250], ["Execute withdrawal", 3, 1400]])"));
    EXPECT_EQ(requests.at(1).at("steps"), nlohmann::json::array());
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
