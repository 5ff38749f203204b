/*
 * Drives the keeper balance read, and the watch that repeats it, against a fake node, and checks
 * where a read shows up: the gauge, the log and the readiness facts. Single reads are called by
 * hand over scripted replies, while the watch runs on its own thread with virtual pauses, so 95 s
 * pass without being waited for. ServiceSignals holds the last balance between reads, and that
 * balance decides whether the next low one is a new crossing.
 */
#include "quillon/background/keeper_balance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/virtual_pauses.hpp"
#include "platform/service_metrics.hpp"
#include "solana/keypair.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::observability::ServiceSignals;
using quillon::observability::unmet_conditions;
using fakes::FakeHttpServer;
using fakes::FakeReply;

FakeReply balance_reply(std::uint64_t lamports) {
    return FakeReply::json(
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"context", {{"slot", 5}}}, {"value", lamports}}}}.dump());
}

// Nothing in these tests attaches a consumer or reads a blockhash, so other conditions are unmet
// as well; the filter keeps them out of the comparison.
std::vector<std::string> keeper_lines(const ServiceSignals& signals) {
    std::vector<std::string> lines;
    for (auto& line : unmet_conditions(signals.readiness_facts())) {
        if (line.starts_with("keeper")) lines.push_back(line);
    }
    return lines;
}

// The seed is fixed, so repeated calls give the same key and the address in the request body can
// be compared exactly.
solana::Pubkey some_keeper() {
    const std::vector<std::uint8_t> seed(32, 7);
    return solana::Keypair::from_seed(seed)->pubkey();
}

constexpr std::string_view kCrossingLine = "fell below KEEPER_MIN_BALANCE_LAMPORTS";

// Read by read, against a node: the gauge follows every read, one ERROR line per crossing below the
// threshold (not per read below it), readiness fails while below and a failed read keeps the last
// balance.
TEST(KeeperBalance, EachReadSetsTheGaugeAndOnlyACrossingLogs) {
    FakeHttpServer node;
    // Replies are handed out in this order, one per read. The 503 sits between two good balances
    // to show that 300 survives it.
    node.script("POST", "/", {balance_reply(900), balance_reply(400), balance_reply(300), FakeReply::text(503, "busy"),
                              balance_reply(1000), balance_reply(10)});
    const solana::RpcClient rpc(node.url());
    const auto keeper = some_keeper();
    ServiceSignals signals({}, 500);
    test_support::LogCapture log;
    auto& gauge = platform::metrics::service_metrics().keeper_balance_lamports;

    // `crossings` is a running total of ERROR lines since the start, not the number for that step.
    struct Step {
        double gauge;
        std::size_t crossings;
        std::vector<std::string> lines;
    };
    // With the threshold at 500, 900 to 400 is the first crossing and 300 adds none. Rising to
    // 1000 arms the check again, so 10 makes the second.
    const std::vector<Step> steps = {
        {900, 0, {}},
        {400, 1, {"keeper balance 400 lamports below KEEPER_MIN_BALANCE_LAMPORTS 500"}},
        {300, 1, {"keeper balance 300 lamports below KEEPER_MIN_BALANCE_LAMPORTS 500"}},
        {300, 1, {"keeper balance 300 lamports below KEEPER_MIN_BALANCE_LAMPORTS 500"}},  // the failed read
        {1000, 1, {}},
        {10, 2, {"keeper balance 10 lamports below KEEPER_MIN_BALANCE_LAMPORTS 500"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        quillon::background::read_keeper_balance(rpc, keeper, signals);
        EXPECT_EQ(gauge.value(), steps[i].gauge) << "read " << i + 1;
        EXPECT_EQ(log.count(kCrossingLine), steps[i].crossings) << "read " << i + 1;
        EXPECT_EQ(keeper_lines(signals), steps[i].lines) << "read " << i + 1;
    }
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "The keeper's balance 400 lamports fell below KEEPER_MIN_BALANCE_LAMPORTS 500; the instance "
                             "is not ready until it is back above"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to read the keeper's balance due to:"));

    // What reached the node: getBalance of the keeper at commitment confirmed.
    const auto requests = node.requests("POST", "/");
    // Six steps and six requests: each read asks once, and the 503 isn't retried within its read.
    ASSERT_EQ(requests.size(), steps.size());
    const auto body = nlohmann::json::parse(requests.front().body);
    EXPECT_EQ(body["method"], "getBalance");
    EXPECT_EQ(body["params"], nlohmann::json::parse(R"([")" + keeper.to_base58() + R"(",{"commitment":"confirmed"}])"));
}

// Without a threshold nothing is logged and readiness never names the keeper.
TEST(KeeperBalance, WithoutAThresholdNothingIsLogged) {
    FakeHttpServer node;
    node.set_default("POST", "/", balance_reply(0));
    const solana::RpcClient rpc(node.url());
    // Signals built without arguments have no threshold, so even a balance of 0 is no crossing.
    ServiceSignals signals;
    test_support::LogCapture log;
    quillon::background::read_keeper_balance(rpc, some_keeper(), signals);
    EXPECT_EQ(log.count(kCrossingLine), 0u);
    EXPECT_TRUE(keeper_lines(signals).empty());
    // The balance is recorded all the same: 0 here means read as zero, not unread.
    EXPECT_EQ(signals.readiness_facts().keeper_balance, 0u);
}

// The watch reads at once and then every 30 s on the time source: within 95 s of its clock, at 0,
// 30, 60 and 90 s.
TEST(KeeperBalance, TheWatchReadsEveryThirtySecondsOnTheInjectedClock) {
    FakeHttpServer node;
    node.set_default("POST", "/", balance_reply(777));
    auto rpc = std::make_shared<const solana::RpcClient>(node.url());
    auto signals = std::make_shared<ServiceSignals>();
    fakes::VirtualPauses ninety_five_seconds(95s);
    {
        // The inner scope matters: leaving it makes the jthread request a stop and join, so no
        // read can still be running when the requests are counted.
        std::jthread watch([&, time = ninety_five_seconds.time_source()](std::stop_token stop) {
            quillon::background::watch_keeper_balance(rpc, some_keeper(), signals, stop, time);
        });
        // Waits, for at most 10 s, until the watch is held in a pause that its 95 s can't cover.
        ASSERT_TRUE(ninety_five_seconds.wait_parked(1, 10s));
    }
    EXPECT_EQ(node.requests("POST", "/").size(), 4u);
    // Four reads ask for four pauses. The first three end at 30, 60 and 90 s; the fourth would end
    // at 120 s, past the 95 s, so no fifth read follows.
    EXPECT_EQ(ninety_five_seconds.asked(), std::vector<std::chrono::nanoseconds>(4, 30s));
    EXPECT_EQ(signals->readiness_facts().keeper_balance, 777u);
}

}  // namespace
