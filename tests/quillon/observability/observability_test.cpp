/*
 * Follows the service's health reporting from plain functions up to a real loopback socket. Reads
 * and events recorded in ServiceSignals become readiness facts, unmet_conditions() turns those
 * into lines, answer() makes a status and body of them, and MetricsServer serves that over HTTP.
 * The lower layers are tested with tables and, where exact ages matter, a clock moved by hand; the
 * server tests use real threads and a port chosen by the system.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics.hpp"
#include "quillon/observability/metrics_server.hpp"
#include "quillon/observability/service_signals.hpp"

namespace quillon::observability {
namespace {

using namespace std::chrono_literals;

// The baseline in which every condition holds with room to spare: 1 s of the 5 allowed, 20 s of
// 60, and twice the minimum balance. A case that spoils one fact can therefore produce only that
// fact's line.
ReadinessFacts ready_facts() {
    ReadinessFacts facts;
    facts.consumer_attached = true;
    facts.blockhash_age = 1s;
    facts.tip_accounts_loaded = true;
    facts.tip_floor_age = 20s;
    facts.keeper_balance = 1'000'000;
    facts.keeper_min_balance = 500'000;
    return facts;
}

// Each condition failing alone gives its own line and nothing else; ages at the limit still count.
TEST(Readiness, EachUnmetConditionAloneGivesItsLine) {
    struct Case {
        std::string name;
        void (*spoil)(ReadinessFacts&);
        std::optional<std::string> line;  // none: still ready
    };
    // An age that was never set gives the same line as one that is too old, whereas an unread
    // balance has its own line, different from a low one. The keeper's limit is inclusive: 500000
    // passes and 499999 doesn't.
    const std::vector<Case> cases = {
        {"all met", [](ReadinessFacts&) {}, std::nullopt},
        {"consumer detached", [](ReadinessFacts& f) { f.consumer_attached = false; },
         "consumer not attached to the intake queue"},
        {"no blockhash yet", [](ReadinessFacts& f) { f.blockhash_age.reset(); }, "no blockhash read within the last 5 s"},
        {"blockhash stale", [](ReadinessFacts& f) { f.blockhash_age = 5001ms; }, "no blockhash read within the last 5 s"},
        {"blockhash just fresh", [](ReadinessFacts& f) { f.blockhash_age = 5s; }, std::nullopt},
        {"tip accounts missing", [](ReadinessFacts& f) { f.tip_accounts_loaded = false; }, "tip accounts not loaded"},
        {"no tip floor yet", [](ReadinessFacts& f) { f.tip_floor_age.reset(); }, "no tip floor read within the last 60 s"},
        {"tip floor stale", [](ReadinessFacts& f) { f.tip_floor_age = 61s; }, "no tip floor read within the last 60 s"},
        {"keeper below threshold", [](ReadinessFacts& f) { f.keeper_balance = 499'999; },
         "keeper balance 499999 lamports below KEEPER_MIN_BALANCE_LAMPORTS 500000"},
        {"keeper at threshold", [](ReadinessFacts& f) { f.keeper_balance = 500'000; }, std::nullopt},
        {"keeper not read", [](ReadinessFacts& f) { f.keeper_balance.reset(); }, "keeper balance not read yet"},
        {"no threshold, low balance", [](ReadinessFacts& f) {
             // Removing the threshold switches the keeper check off, so a balance of 0 passes, and
             // in the next case an unread one does too.
             f.keeper_min_balance.reset();
             f.keeper_balance = 0;
         }, std::nullopt},
        {"no threshold, never read", [](ReadinessFacts& f) {
             f.keeper_min_balance.reset();
             f.keeper_balance.reset();
         }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new baseline for each case, so that one case's change can't carry over into the next.
        ReadinessFacts facts = ready_facts();
        c.spoil(facts);
        // The whole list is compared, so an extra line fails the case just as a missing one does.
        const auto expected = c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{};
        EXPECT_EQ(unmet_conditions(facts), expected) << c.name;
    }
}

// Default facts leave everything unmet except the keeper, which is only checked once a threshold
// exists; setting it to 1 brings in the fifth line. The order is part of the contract, as the
// /readyz body lists the lines in it.
TEST(Readiness, EveryUnmetConditionListedInOrder) {
    ReadinessFacts facts;
    facts.keeper_min_balance = 1;
    EXPECT_EQ(unmet_conditions(facts),
              (std::vector<std::string>{"consumer not attached to the intake queue",
                                        "no blockhash read within the last 5 s", "tip accounts not loaded",
                                        "no tip floor read within the last 60 s", "keeper balance not read yet"}));
}

TEST(KeeperThreshold, OnlyTheReadThatGoesBelowCrosses) {
    struct Case {
        std::optional<std::uint64_t> previous;
        std::uint64_t now;
        bool crossed;
    };
    // The threshold is 100 and only values under it count as below. With no previous read the
    // balance is treated as having been above, so a first read of 99 crosses and 100 doesn't. From
    // 99 to 98 it was below already, so nothing new is reported.
    const std::vector<Case> cases = {
        {std::nullopt, 99, true}, {std::nullopt, 100, false}, {100, 99, true},   {150, 10, true},
        {99, 98, false},          {99, 100, false},           {100, 100, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crossed_below(c.previous, c.now, 100), c.crossed)
            << (c.previous ? std::to_string(*c.previous) : "none") << " -> " << c.now;
    }
}

// The signals on a clock of the test's own: the ages follow the reads.
TEST(ServiceSignals, AgesAndFactsFollowTheReadsOnTheInjectedClock) {
    // The clock function holds `now` by reference, so adding to `now` moves time for the signals.
    // The wall clock stays at 0 throughout, which shows that the ages come from the monotonic one.
    platform::MonotonicClock::time_point now{};
    ServiceSignals signals(platform::TimeSource([] { return std::int64_t{0}; }, [&now] { return now; },
                                                [](std::chrono::nanoseconds, std::stop_token) { return true; }),
                           100);
    // Before the first read the age is infinite, not 0, so a metric never read can't look fresh.
    EXPECT_EQ(signals.blockhash_age_seconds(), std::numeric_limits<double>::infinity());
    signals.blockhash_read();
    // Each age counts from its own read: the blockhash is 7 s + 0.5 s = 7.5 s old, and the tip
    // floor, read after those 7 s, only 0.5 s.
    now += 7s;
    signals.tip_floor_read();
    now += 500ms;
    EXPECT_DOUBLE_EQ(signals.blockhash_age_seconds(), 7.5);
    EXPECT_DOUBLE_EQ(signals.tip_floor_age_seconds(), 0.5);
    // The return value says whether this read crossed below 100. The first one, 50, does; 40
    // doesn't, since the balance was below already, but it still replaces 50 in the facts.
    EXPECT_TRUE(signals.keeper_balance_read(50));
    EXPECT_FALSE(signals.keeper_balance_read(40));
    const auto facts = signals.readiness_facts();
    EXPECT_EQ(facts.blockhash_age, std::chrono::nanoseconds(7500ms));
    EXPECT_EQ(facts.keeper_balance, 40u);
    EXPECT_EQ(facts.keeper_min_balance, 100u);
}

TEST(MetricsAnswer, RoutesEachPathAndRefusesTheRest) {
    // A registry of the test's own holds just one counter, so the whole /metrics body can be
    // compared.
    platform::metrics::Registry registry;
    registry.counter("t_total", "Things.").get().add(3);
    ServiceSignals signals;
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;
    };
    // Paths match exactly: a trailing slash or a `..` segment isn't resolved, and a wrong method
    // gets the same 404 as an unknown path. The signals have no threshold, so /readyz lists four
    // lines and none for the keeper.
    const std::vector<Case> cases = {
        {"GET", "/metrics", 200, "# HELP t_total Things.\n# TYPE t_total counter\nt_total 3\n"},
        {"GET", "/healthz", 200, "alive\n"},
        {"GET", "/readyz", 503,
         "consumer not attached to the intake queue\nno blockhash read within the last 5 s\ntip accounts not loaded\n"
         "no tip floor read within the last 60 s\n"},
        {"POST", "/metrics", 404, "not found\n"},
        {"GET", "/", 404, "not found\n"},
        {"GET", "/metrics/", 404, "not found\n"},
        {"GET", "/readyz/../metrics", 404, "not found\n"},
    };
    for (const auto& c : cases) {
        const auto reply = answer(c.method, c.path, signals, registry);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    }
    EXPECT_EQ(answer("GET", "/metrics", signals, registry).content_type, "text/plain; version=0.0.4; charset=utf-8");

    // These four calls meet the four conditions listed above. No balance has to be read, as there
    // is no threshold.
    signals.set_consumer_attached(true);
    signals.blockhash_read();
    signals.tip_floor_read();
    signals.set_tip_accounts_loaded();
    EXPECT_EQ(answer("GET", "/readyz", signals, registry).status, 200);
    EXPECT_EQ(answer("GET", "/readyz", signals, registry).body, "ready\n");

    // Liveness is separate from readiness: /healthz answered 200 while nothing was ready, and now
    // fails although everything is, because a background loop has ended.
    signals.loop_ended("keeper balance watch");
    const auto health = answer("GET", "/healthz", signals, registry);
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "keeper balance watch ended\n");
}

TEST(ListenAddress, ParsesHostAndPort) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint16_t>> parsed;
    };
    // The port is digits only, from 1 to 65535, so 0, 65536, `+80` and `80x` are refused. An IPv6
    // host needs brackets, which are stripped from the result; without them `::1:80` doesn't show
    // where the host ends. An empty host, or one with a space or `@`, is refused as well.
    const std::vector<Case> cases = {
        {"127.0.0.1:9464", std::pair<std::string, std::uint16_t>{"127.0.0.1", 9464}},
        {"localhost:1", std::pair<std::string, std::uint16_t>{"localhost", 1}},
        {"[::1]:65535", std::pair<std::string, std::uint16_t>{"::1", 65535}},
        {"0.0.0.0:80", std::pair<std::string, std::uint16_t>{"0.0.0.0", 80}},
        {"", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {":80", std::nullopt},
        {"::1:80", std::nullopt},
        {"host name:80", std::nullopt},
        {"user@host:80", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_listen_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.parsed->first) << c.text;
        EXPECT_EQ(parsed->port, c.parsed->second) << c.text;
    }
}

// Over a real socket: the three paths, 404 for the rest, an oversized body refused, and scrapes
// answered while other threads record into the registry without pause.
TEST(MetricsServer, ServesOverLoopbackAndStopsWhenDestroyed) {
    platform::metrics::Registry registry;
    auto& calls = registry.counter("t_calls_total", "Calls.", {"service"});
    auto signals = std::make_shared<ServiceSignals>();
    // Port 0 lets the system pick a free one, and port() then gives the number actually bound.
    auto server = MetricsServer::start({"127.0.0.1", 0}, signals, registry);
    ASSERT_TRUE(server) << server.error().message;
    const int port = (*server)->port();
    ASSERT_GT(port, 0);

    std::atomic<bool> recording{true};
    std::vector<std::jthread> recorders;
    for (int i = 0; i < 4; ++i) {
        recorders.emplace_back([&] {
            while (recording.load()) calls.with({"rpc"}).add();
        });
    }

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    for (int i = 0; i < 20; ++i) {
        auto metrics = client.Get("/metrics");
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->status, 200);
        EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        // Only the header lines are compared, because the counter's value moves between scrapes
        // while the recorders run.
        EXPECT_TRUE(metrics->body.starts_with("# HELP t_calls_total Calls.\n# TYPE t_calls_total counter\n"));
    }
    // The flag has to fall before clear(), which joins the threads: their loop watches only this
    // flag and not the jthread's stop token, so the join would otherwise never return.
    recording = false;
    recorders.clear();

    auto ready = client.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_NE(ready->body.find("consumer not attached to the intake queue\n"), std::string::npos);
    auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto missing = client.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // A request with a body is answered 404 without the body being taken, and the listener goes on.
    auto big = client.Post("/metrics", std::string(64 * 1024, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 404);
    auto again = client.Get("/healthz");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    // The arrow reaches the owning pointer inside the result, so this destroys the server itself.
    // The check below uses a new client, which has no connection left open from before.
    server->reset();
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(2, 0);
    EXPECT_FALSE(after.Get("/healthz"));
}

// `first` stays alive to the end of the test and so keeps its port taken. The second start has to
// return an error, whose message names the port but not the host.
TEST(MetricsServer, AnAddressInUseFailsTheStart) {
    platform::metrics::Registry registry;
    auto signals = std::make_shared<ServiceSignals>();
    auto first = MetricsServer::start({"127.0.0.1", 0}, signals, registry);
    ASSERT_TRUE(first);
    auto second = MetricsServer::start({"127.0.0.1", (*first)->port()}, signals, registry);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "cannot listen on port " + std::to_string((*first)->port()) + " of the host given");
}

}  // namespace
}  // namespace quillon::observability
