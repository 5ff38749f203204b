// The process's bundle status poller on a clock of the test's own: which ids each tick asks the
// first engine about and in how many calls, each bundle's own budget of checks, a failed call
// counted once for each bundle it asked about, a bundle registered while a tick is under way, and
// a 429's Retry-After.

#include "quillon/clients/bundle_status_poller.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/virtual_pauses.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillon::clients::BundleStatusPoller;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::RecordedRequest;
using Verdict = BundleStatusPoller::Verdict;

constexpr std::string_view kStatusesPath = "/api/v1/getBundleStatuses";
constexpr std::string_view kFailedCall = "Failed to get jito bundle statuses due to: ";

// How the engine answers one call, by its number (1-based); answered with statuses when unlisted.
enum class CallFault { status_500, status_429, too_many_retry_after_2, garbage, rpc_error };

FakeReply fault_reply(CallFault fault) {
    switch (fault) {
        case CallFault::status_500: return FakeReply::text(500, "internal error");
        case CallFault::status_429:
            return FakeReply::json(R"({"jsonrpc":"2.0","error":{"code":-32097,"message":"Rate limit exceeded"},"id":1})", 429);
        case CallFault::too_many_retry_after_2:
            return FakeReply::json(R"({"jsonrpc":"2.0","error":{"code":-32097,"message":"Rate limit exceeded"},"id":1})", 429)
                .with_header("Retry-After", "2");
        case CallFault::garbage: return FakeReply::text(200, "<html>bad gateway</html>");
        case CallFault::rpc_error:
            return FakeReply::json(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bundle not found"},"id":1})");
    }
    return FakeReply::text(500, "");
}

struct Bundle {
    std::string id;
    std::uint32_t shows_at = 0;  // the ask at which the engine reports it; 0: never
    bool registered_mid_tick = false;  // during the first call instead of before the first tick
};

struct Case {
    std::string name;
    std::vector<Bundle> bundles{};
    std::map<std::size_t, CallFault> faults{};
    // Expected: the sizes of the calls of each tick that made calls, in order.
    std::vector<std::vector<std::size_t>> call_sizes{};
    std::map<std::string, std::uint32_t> asks{};  // per bundle: calls that named it
    std::map<std::string, Verdict> verdicts{};
    // 500 ms pauses: one after every tick that left a bundle waiting.
    std::size_t pauses = 0;
    std::size_t failed_call_lines = 0;  // "Failed to get jito bundle statuses due to: " lines
    std::size_t deserialize_lines = 0;  // "Failed to deserialize bundle verification's ..." lines
    std::optional<std::chrono::nanoseconds> gap_after_first_call{};  // virtual time to the second call
};

std::vector<std::string> ids(const std::string& prefix, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::vector<Bundle> never_landing(const std::vector<std::string>& names, bool mid_tick = false) {
    std::vector<Bundle> out;
    for (const auto& name : names) out.push_back({name, 0, mid_tick});
    return out;
}

Case twelve_bundles_five_at_a_time() {
    Case c{.name = "twelve bundles are asked about five at a time, each until its own status or budget"};
    // Four show at their first ask, four at their second, three at their third; one never.
    for (std::size_t i = 0; i < 12; ++i) {
        const std::uint32_t shows = i < 4 ? 1 : i < 8 ? 2 : i < 11 ? 3 : 0;
        c.bundles.push_back({"b" + std::to_string(i), shows});
        c.asks["b" + std::to_string(i)] = shows == 0 ? 20 : shows;
        c.verdicts["b" + std::to_string(i)] = shows == 0 ? Verdict::not_landed : Verdict::landed;
    }
    c.call_sizes = {{5, 5, 2}, {5, 3}, {4}};
    for (int tick = 3; tick < 20; ++tick) c.call_sizes.push_back({1});
    c.pauses = 20;  // the last bundle is given up a pause after its twentieth check
    return c;
}

Case failed_calls_cost_one_check_each() {
    Case c{.name = "a failed call costs each bundle it asked about one check, and polling goes on"};
    for (const auto& id : ids("n", 6)) {
        c.bundles.push_back({id, 0});
        c.asks[id] = 20;
        c.verdicts[id] = Verdict::not_landed;
    }
    // Asked twice a tick (five and two); its third ask falls in a failed call, so it shows at
    // the fourth.
    c.bundles.push_back({"late-show", 3});
    c.asks["late-show"] = 4;
    c.verdicts["late-show"] = Verdict::landed;
    // Two calls a tick while "late-show" waits, the third tick's both failing; once it has
    // landed, a reply that is no status list.
    c.faults = {{2, CallFault::status_500},
                {3, CallFault::status_429},
                {5, CallFault::garbage},
                {6, CallFault::status_500},
                {10, CallFault::rpc_error}};
    c.call_sizes = {{5, 2}, {5, 2}, {5, 2}, {5, 2}};
    for (int tick = 4; tick < 20; ++tick) c.call_sizes.push_back({5, 1});
    c.pauses = 20;
    c.failed_call_lines = 4;
    c.deserialize_lines = 1;
    return c;
}

Case registered_mid_tick() {
    Case c{.name = "a bundle registered while a tick is under way is asked about from the next tick, with its own budget"};
    c.bundles = never_landing(ids("early", 6));
    for (const auto& bundle : never_landing({"mid"}, true)) c.bundles.push_back(bundle);
    for (const auto& bundle : c.bundles) {
        c.asks[bundle.id] = 20;
        c.verdicts[bundle.id] = Verdict::not_landed;
    }
    c.call_sizes = {{5, 1}};
    for (int tick = 1; tick < 20; ++tick) c.call_sizes.push_back({5, 2});
    c.call_sizes.push_back({1});  // the twentieth check of "mid", the early ones already given up
    c.pauses = 21;
    return c;
}

Case retry_after_holds_the_next_call() {
    Case c{.name = "a 429 with Retry-After holds the next call that long"};
    c.bundles = {{"r", 3}};
    c.faults = {{1, CallFault::too_many_retry_after_2}};
    c.asks = {{"r", 3}};  // the failed ask counts; then null, then its status
    c.verdicts = {{"r", Verdict::landed}};
    c.call_sizes = {{1}, {1}, {1}};
    c.pauses = 2;  // none after the tick that found it
    c.failed_call_lines = 1;
    c.gap_after_first_call = 2s;  // not the 500 ms pause
    return c;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BundleStatusPollerTable : public testing::TestWithParam<Case> {};

struct RecordedCall {
    std::size_t tick = 0;  // the poller's ticks ended before it
    std::chrono::nanoseconds at{0};  // the poller's virtual time
    std::vector<std::string> ids;
};

std::chrono::nanoseconds total(const std::vector<std::chrono::nanoseconds>& pauses) {
    return std::accumulate(pauses.begin(), pauses.end(), std::chrono::nanoseconds{0});
}

TEST_P(BundleStatusPollerTable, Case) {
    const Case& c = GetParam();
    test_support::LogCapture logs;
    fakes::VirtualPauses time(1h);
    FakeHttpServer engine;
    std::optional<BundleStatusPoller> poller;

    std::mutex mutex;
    std::vector<RecordedCall> calls;
    std::map<std::string, std::uint32_t> asked;
    std::map<std::string, Verdict> verdicts;
    std::vector<std::thread> landings;
    const auto land = [&](const std::string& id) {
        landings.emplace_back([&, id] {
            const Verdict verdict = poller->await_landing(id);
            std::lock_guard lock(mutex);
            verdicts[id] = verdict;
        });
    };

    engine.handle("POST", std::string(kStatusesPath), [&](const RecordedRequest& request) {
        const auto body = json::parse(request.body);
        EXPECT_EQ(body["method"], "getBundleStatuses");
        const auto named = body["params"][0].get<std::vector<std::string>>();
        EXPECT_LE(named.size(), 5u) << "the engine takes five ids a call";
        const auto pauses = time.asked();
        std::size_t number = 0;
        json statuses = json::array();
        {
            std::lock_guard lock(mutex);
            // A tick ends with the 500 ms pause; a wait for the engine's turn is no tick.
            const auto ticks = static_cast<std::size_t>(std::count(pauses.begin(), pauses.end(), std::chrono::nanoseconds(500ms)));
            calls.push_back({ticks, total(pauses), named});
            number = calls.size();
            for (const auto& id : named) {
                const std::uint32_t ask = ++asked[id];
                const auto bundle = std::find_if(c.bundles.begin(), c.bundles.end(), [&](const Bundle& b) { return b.id == id; });
                const bool shows = bundle != c.bundles.end() && bundle->shows_at != 0 && ask >= bundle->shows_at;
                statuses.push_back(shows ? json{{"bundle_id", id}, {"transactions", json::array()}, {"slot", 7},
                                                {"confirmation_status", "confirmed"}}
                                         : json(nullptr));
            }
        }
        if (number == 1) {
            // Registered while the tick's first call is under way.
            const std::size_t before = poller->registered();
            std::size_t late = 0;
            for (const auto& bundle : c.bundles) {
                if (!bundle.registered_mid_tick) continue;
                std::lock_guard lock(mutex);
                land(bundle.id);
                ++late;
            }
            EXPECT_TRUE(test_support::eventually([&] { return poller->registered() == before + late; }));
        }
        if (const auto fault = c.faults.find(number); fault != c.faults.end()) return fault_reply(fault->second);
        return FakeReply::json(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"context", {{"slot", 7}}}, {"value", statuses}}}}.dump());
    });

    poller.emplace(quillon::clients::BundleStatusPollerOptions{
        .jito_url = engine.url(), .jito_api_key = "key", .request_limit = 10s, .time = time.time_source()});
    std::size_t early = 0;
    {
        std::lock_guard lock(mutex);
        for (const auto& bundle : c.bundles) {
            if (bundle.registered_mid_tick) continue;
            land(bundle.id);
            ++early;
        }
    }
    // Every early bundle is waiting before the first tick.
    ASSERT_TRUE(test_support::eventually([&] { return poller->registered() == early; }));
    std::jthread loop([&](std::stop_token stop) { poller->run(stop); });
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return verdicts.size() == c.bundles.size();
    }, 60s));
    loop.request_stop();
    loop.join();
    for (auto& landing : landings) landing.join();

    EXPECT_EQ(verdicts, c.verdicts);
    EXPECT_EQ(asked, c.asks);
    std::vector<std::vector<std::size_t>> sizes;
    for (const auto& call : calls) {
        if (sizes.size() <= call.tick) sizes.resize(call.tick + 1);
        sizes[call.tick].push_back(call.ids.size());
    }
    EXPECT_EQ(sizes, c.call_sizes);
    const auto pauses = time.asked();
    const auto half_seconds = std::count(pauses.begin(), pauses.end(), std::chrono::nanoseconds(500ms));
    EXPECT_EQ(static_cast<std::size_t>(half_seconds), c.pauses);
    EXPECT_EQ(logs.count(kFailedCall), c.failed_call_lines);
    EXPECT_EQ(logs.count("Failed to deserialize bundle verification's response body: "), c.deserialize_lines);
    for (const auto& line : logs.entries()) {
        if (line.text.find(kFailedCall) != std::string::npos) {
            EXPECT_EQ(line.level, spdlog::level::warn);
        }
    }
    if (c.gap_after_first_call) {
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1].at - calls[0].at, *c.gap_after_first_call);
    }
}

INSTANTIATE_TEST_SUITE_P(Poller, BundleStatusPollerTable,
                         testing::Values(twelve_bundles_five_at_a_time(), failed_calls_cost_one_check_each(),
                                         registered_mid_tick(), retry_after_holds_the_next_call()),
                         [](const testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

// A landing abandoned by its caller, and every landing once the poller stops, is told stopped;
// the poller's loop ends at once on its stop, without a call under way holding it.
TEST(BundleStatusPoller, StopEndsEveryWait) {
    fakes::VirtualPauses time(1h);
    FakeHttpServer engine;
    engine.set_default("POST", std::string(kStatusesPath), FakeReply::never_answer());
    BundleStatusPoller poller({.jito_url = engine.url(), .jito_api_key = "key", .time = time.time_source()});

    std::stop_source caller;
    std::optional<Verdict> abandoned;
    std::thread abandoning([&] { abandoned = poller.await_landing("abandoned", caller.get_token()); });
    ASSERT_TRUE(test_support::eventually([&] { return poller.registered() == 1; }));
    caller.request_stop();
    abandoning.join();
    EXPECT_EQ(abandoned, Verdict::stopped);
    EXPECT_EQ(poller.registered(), 0u);

    std::optional<Verdict> waiting;
    std::thread landing([&] { waiting = poller.await_landing("waiting"); });
    std::jthread loop([&](std::stop_token stop) { poller.run(stop); });
    ASSERT_TRUE(test_support::eventually([&] { return engine.requests().size() == 1; }));  // held unanswered
    loop.request_stop();
    loop.join();
    landing.join();
    EXPECT_EQ(waiting, Verdict::stopped);
    EXPECT_EQ(poller.await_landing("after the stop"), Verdict::stopped);
}

TEST(BundleStatusPoller, StatusItemsCountByTheirIdOrElseTheirPosition) {
    const std::vector<std::string> asked = {"a", "b", "c"};
    struct Row {
        std::string name;
        std::vector<quillon::clients::BundleStatusItem> items;
        std::vector<bool> reported;
    };
    const std::vector<Row> rows = {
        {"none", {}, {false, false, false}},
        {"nulls", {{}, {}, {}}, {false, false, false}},
        {"by position", {{}, {true, ""}, {}}, {false, true, false}},
        // An engine that lists only the bundles it knows: the id decides, not the place.
        {"by id out of place", {{true, "c"}}, {false, false, true}},
        {"an id not asked about", {{true, "z"}}, {false, false, false}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(quillon::clients::bundles_reported(asked, row.items), row.reported) << row.name;
    }
    EXPECT_EQ(quillon::clients::bundle_statuses_body(asked),
              R"({"jsonrpc":"2.0","id":1,"method":"getBundleStatuses","params":[["a","b","c"]]})");
}

// Turns at one engine on a clock of the test's own: evenly spaced at the rate, none taken by a
// caller whose limit comes first, and none before a hold-off has passed.
TEST(JitoRequestPacer, TurnsAreSpacedAtTheRateAndWaitOutAHoldOff) {
    using Turn = quillon::clients::JitoRequestPacer::Turn;
    fakes::VirtualPauses time(1h);
    quillon::clients::JitoRequestPacer pacer(4, time.time_source());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pacer.take_turn(), Turn::taken);
    EXPECT_EQ(time.asked(), std::vector<std::chrono::nanoseconds>(3, 250ms)) << "the first at once, then 250 ms apart";

    // The next turn is 250 ms away: a caller with 200 ms left gets none, and takes none from
    // the next caller.
    std::chrono::nanoseconds waited{-1};
    EXPECT_EQ(pacer.take_turn(200ms, {}, &waited), Turn::too_late);
    EXPECT_EQ(pacer.take_turn(250ms, {}, &waited), Turn::taken);
    EXPECT_EQ(waited, 250ms);

    pacer.hold_off(2s);
    EXPECT_EQ(pacer.take_turn(), Turn::taken);
    EXPECT_EQ(time.asked().back(), 2s) << "the hold-off, not the 250 ms spacing";

    // Without a rate and without a hold-off nothing is waited for.
    quillon::clients::JitoRequestPacer unpaced(0, time.time_source());
    const auto pauses = time.asked().size();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(unpaced.take_turn(), Turn::taken);
    EXPECT_EQ(time.asked().size(), pauses);

    std::stop_source stop;
    stop.request_stop();
    pacer.hold_off(1s);
    EXPECT_EQ(pacer.take_turn(std::nullopt, stop.get_token()), Turn::stopped);
}

TEST(RetryAfter, WholeSecondsCappedAtTheLongestObeyed) {
    EXPECT_EQ(quillon::clients::retry_after_wait(std::nullopt), std::nullopt);
    EXPECT_EQ(quillon::clients::retry_after_wait("2"), 2000ms);
    EXPECT_EQ(quillon::clients::retry_after_wait(" 0 "), 0ms);
    EXPECT_EQ(quillon::clients::retry_after_wait("3600"), 10000ms);
    EXPECT_EQ(quillon::clients::retry_after_wait("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(quillon::clients::retry_after_wait("-1"), std::nullopt);
    EXPECT_EQ(quillon::clients::retry_after_wait(""), std::nullopt);
}

}  // namespace
