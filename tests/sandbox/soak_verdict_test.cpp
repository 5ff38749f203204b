// The reliability run's headline figures: what counts as lost, unfinished, duplicated or ended for
// good, and which ends of an instance are crashes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "tools/sandbox/soak_verdict.hpp"

namespace {

using sandbox::LoadRequest;
using sandbox::SoakFigures;
using sandbox::State;

LoadRequest request(std::string address, State state) {
    LoadRequest r;
    r.address = std::move(address);
    r.state = state;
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
        // A terminal event after a landing is a second delivery's: the request landed.
        {"terminal but landed", {request("a", State::terminal)}, {{"a", 1}}, true, {}},
        {"not ended, queue empty", {request("a", State::pending), request("b", State::requeued)}, {}, true, {.lost = 2}},
        {"not ended, queue still full", {request("a", State::pending), request("b", State::dropped)}, {}, false,
         {.unfinished = 2}},
        {"landed more than once",
         {request("a", State::landed), request("b", State::landed), request("c", State::landed)},
         {{"a", 3}, {"b", 2}, {"c", 1}},
         true,
         {.duplicates = 2, .extra_landings = 3}},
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
    }
}

TEST(SoakFigures, ReadsTheRequestsOfALoadReport) {
    const auto report = nlohmann::json::parse(R"({"requests": [
        {"address": "a", "state": "landed", "kind": "swap"},
        {"address": "b", "state": "terminal"},
        {"address": "c", "state": "pending"}]})");
    const auto requests = sandbox::requests_of_report(report);
    ASSERT_TRUE(requests.has_value()) << requests.error().message;
    ASSERT_EQ(requests->size(), 3u);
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
