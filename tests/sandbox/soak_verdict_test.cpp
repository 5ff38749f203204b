// The reliability run's headline figures: what counts as lost, unfinished, duplicated or ended for
// good, and which ends of an instance are crashes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/sandbox/soak_verdict.hpp"

namespace {

using sandbox::LoadRequest;
using sandbox::SoakFigures;
using sandbox::State;

LoadRequest request(std::string address, State state, bool closed_for_good = false, std::string kind = "withdrawal") {
    LoadRequest r;
    r.kind = std::move(kind);
    r.address = std::move(address);
    r.state = state;
    r.closed_for_good = closed_for_good;
    return r;
}

struct FiguresCase {
    const char* name;
    std::vector<LoadRequest> requests;
    std::map<std::string, std::size_t> ledger;
    bool queue_empty;
    SoakFigures expected;
};

TEST(SoakFigures, TheLedgerDecidesWhatLandedAndTheQueueWhetherTheRestIsLost) {
    const std::vector<FiguresCase> cases = {
        {"every request landed once", {request("a", State::landed), request("b", State::pending)}, {{"a", 1}, {"b", 1}},
         true, {}},
        // Its events said it landed, but the chain never saw it: lost.
        {"landed by its events only", {request("a", State::landed)}, {}, true, {.lost = 1}},
        {"ended for good without landing", {request("a", State::terminal)}, {}, true, {.terminal = 1}},
        // A terminal event after a landing is a second delivery's: the request landed, and was
        // reported failed for work that was done.
        {"terminal but landed", {request("a", State::terminal)}, {{"a", 1}}, true, {.landed_closed_as_failed = 1}},
        {"landed, then closed for good", {request("a", State::landed, true)}, {{"a", 1}}, true,
         {.landed_closed_as_failed = 1}},
        {"closed for good, never landed", {request("a", State::terminal, true)}, {}, true, {.terminal = 1}},
        {"not ended, queue empty", {request("a", State::pending), request("b", State::requeued)}, {}, true, {.lost = 2}},
        {"not ended, queue still full", {request("a", State::pending), request("b", State::dropped)}, {}, false,
         {.unfinished = 2}},
        {"landed more than once",
         {request("a", State::landed), request("b", State::landed), request("c", State::landed)},
         {{"a", 3}, {"b", 2}, {"c", 1}},
         true,
         {.duplicates = 2, .extra_landings = 3}},
        // The fake network lands a second sweep of a deposit: counted apart, not as a duplicate.
        {"a sweep landed twice", {request("a", State::landed, false, "sweep"), request("b", State::landed)},
         {{"a", 2}, {"b", 2}}, true, {.duplicates = 1, .extra_landings = 1, .sweep_duplicates = 1}},
        // Landings of requests that are not the run's are not its figures.
        {"someone else's landings", {request("a", State::landed)}, {{"a", 1}, {"z", 4}}, true, {}},
        {"all at once",
         {request("a", State::terminal), request("b", State::pending), request("c", State::landed), request("d", State::landed)},
         {{"c", 2}},
         true,
         {.lost = 2, .duplicates = 1, .extra_landings = 1, .terminal = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = sandbox::soak_figures(c.requests, c.ledger, c.queue_empty);
        EXPECT_EQ(got.lost, c.expected.lost);
        EXPECT_EQ(got.unfinished, c.expected.unfinished);
        EXPECT_EQ(got.duplicates, c.expected.duplicates);
        EXPECT_EQ(got.extra_landings, c.expected.extra_landings);
        EXPECT_EQ(got.terminal, c.expected.terminal);
        EXPECT_EQ(got.landed_closed_as_failed, c.expected.landed_closed_as_failed);
        EXPECT_EQ(got.sweep_duplicates, c.expected.sweep_duplicates);
    }
}

// A landed request must have a completion message naming a signature it landed with: one naming
// an attempt that never landed does not count.
TEST(SoakFigures, ALandedRequestNeedsACompletionNamingItsLandedSignature) {
    const auto named = [](std::vector<std::string> signatures) {
        LoadRequest r = request("a", State::landed);
        r.completion_signatures = std::move(signatures);
        return r;
    };
    struct Case {
        const char* name;
        LoadRequest request;
        std::map<std::string, std::set<std::string>> landed;
        std::size_t without_completion;
    };
    const std::vector<Case> cases = {
        {"named its landed signature", named({"s1"}), {{"a", {"s0", "s1"}}}, 0},
        {"an earlier attempt's, then the landed one", named({"old", "s1"}), {{"a", {"s1"}}}, 0},
        {"only an attempt that never landed", named({"old"}), {{"a", {"s1"}}}, 1},
        {"no completion message", named({}), {{"a", {"s1"}}}, 1},
        // A ledger whose lines name no signatures cannot tell.
        {"no signatures in the ledger", named({}), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = sandbox::soak_figures({c.request}, {{"a", 1}}, true, c.landed);
        EXPECT_EQ(got.landed_without_completion, c.without_completion);
    }
}

TEST(SoakFigures, ReadsTheRequestsOfALoadReport) {
    const auto report = nlohmann::json::parse(R"({"requests": [
        {"address": "a", "state": "landed", "kind": "swap", "closed_for_good": true, "completion_signatures": ["s1", "s2"]},
        {"address": "b", "state": "terminal", "kind": "sweep"},
        {"address": "c", "state": "pending", "closed_for_good": false}]})");
    const auto requests = sandbox::requests_of_report(report);
    ASSERT_TRUE(requests.has_value()) << requests.error().message;
    ASSERT_EQ(requests->size(), 3u);
    EXPECT_TRUE((*requests)[0].closed_for_good);
    EXPECT_EQ((*requests)[0].completion_signatures, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE((*requests)[1].completion_signatures.empty());
    EXPECT_EQ((*requests)[0].kind, "swap");
    EXPECT_EQ((*requests)[1].kind, "sweep");
    EXPECT_FALSE((*requests)[1].closed_for_good) << "a report without the field";
    EXPECT_FALSE((*requests)[2].closed_for_good);
    EXPECT_EQ((*requests)[1].address, "b");
    EXPECT_EQ((*requests)[1].state, State::terminal);
    EXPECT_EQ((*requests)[2].state, State::pending);

    for (const char* bad : {R"({})", R"({"requests": {}})", R"({"requests": [{"address": "a"}]})",
                            R"({"requests": [{"address": "a", "state": "gone"}]})", R"({"requests": [{"state": "landed"}]})",
                            R"([1])"}) {
        EXPECT_FALSE(sandbox::requests_of_report(nlohmann::json::parse(bad)).has_value()) << bad;
    }
}

TEST(SoakCrashes, AnEndIsACrashUnlessTheRunKilledItOrItsBrokerWasDown) {
    // Instance pid 4242 was killed by the run; the broker was down from 1000 to 1005.
    const std::string kills = "990.5 4242\n";
    const std::string outages = "1000.25 1005.75\n";
    struct Case {
        const char* exit_line;
        bool crash;
    };
    const std::vector<Case> cases = {
        {"991.0 instance=1 run=1 pid=4242 status=137", false},
        {"991.0 instance=1 run=1 pid=4242 status=1", true},  // killed, but this end is its own
        {"991.0 instance=2 run=1 pid=5151 status=137", true},  // a SIGKILL the run did not send
        {"999.5 instance=2 run=1 pid=5151 status=1", false},   // within a second before the outage
        {"999.0 instance=2 run=1 pid=5151 status=1", true},
        {"1035.5 instance=2 run=2 pid=5152 status=101", false},  // within 30 s after it
        {"1036.0 instance=2 run=2 pid=5152 status=101", true},
        {"1002.0 instance=2 run=2 pid=5152 status=139", true},  // a signal is a crash even then
        {"1002.0 instance=2 run=2 pid=5152 status=0", true},
        {"2000.0 instance=1 run=3 pid=6000 status=0", true},
        {"not-a-time instance=1 run=3 pid=6000 status=1", true},  // unreadable lines are not passed over
        {"1002.0 instance=1 run=3 status=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_line);
        const auto crashes = sandbox::soak_crashes(std::string(c.exit_line) + "\n", kills, outages);
        EXPECT_EQ(crashes.size(), c.crash ? 1u : 0u);
    }
}

TEST(SoakCrashes, NamesEachCrashByItsLineWithoutTheTime) {
    const std::string exits =
        "1.5 instance=1 run=1 pid=10 status=137\n"
        "\n"
        "2.5 instance=2 run=1 pid=11 status=134\n"
        "3.5 instance=1 run=2 pid=12 status=1\n";
    const auto crashes = sandbox::soak_crashes(exits, "1.0 10\n", "3.0 4.0\n");
    EXPECT_EQ(crashes, (std::vector<std::string>{"instance=2 run=1 pid=11 status=134"}));
    EXPECT_TRUE(sandbox::soak_crashes("", "", "").empty());
}

}  // namespace
