#include "quillon/background/jito_floor_and_solana_blockhash_poller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "fakes/virtual_pauses.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::background::jito_floor_lamports;
using quillon::clients::LatestBlockhashHolder;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::VirtualPauses;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string floor_body(const std::string& landed75) {
    return R"({"landed25":0.000001,"landed50":0.000005,"landed75":)" + landed75 +
           R"(,"landed95":0.0001,"landed99":0.001,"emaWithCap":{"landed25":1,"landed50":1,"landed75":1,"landed95":1,)"
           R"("landed99":1},"ts":1700000000000})";
}

solana::Hash hash_of(std::uint8_t fill) {
    solana::Hash hash;
    hash.bytes.fill(fill);
    return hash;
}

std::string blockhash_reply(const solana::Hash& hash, std::uint64_t height, std::uint64_t slot = 9) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"result",
                           {{"context", {{"slot", slot}}},
                            {"value", {{"blockhash", hash.to_base58()}, {"lastValidBlockHeight", height}}}}}}
        .dump();
}

// Runs the poller on a thread of its own; stopping it (or leaving scope) joins both loops.
// Real wall and monotonic time, with the pauses taken by `pause`.
platform::TimeSource with_pause(platform::Pause pause) {
    return platform::TimeSource(&platform::now_ms, &platform::MonotonicClock::now, std::move(pause));
}

struct RunningPoller {
    RunningPoller(std::string rpc_url, std::string worker_url, std::uint64_t max,
                  quillon::background::PollerPauses pauses = {}, platform::TimeSource time = {},
                  std::shared_ptr<LatestBlockhashHolder> holder_to_fill = std::make_shared<LatestBlockhashHolder>())
        : rpc(std::make_shared<solana::RpcClient>(rpc_url)),
          holder(std::move(holder_to_fill)),
          thread([=, this](std::stop_token stop) {
              quillon::background::poll_jito_floor_and_solana_blockhash(rpc, holder, floor, worker_url, max, stop,
                                                                        pauses, time);
          }) {}

    std::shared_ptr<const solana::RpcClient> rpc;
    std::shared_ptr<LatestBlockhashHolder> holder;
    std::shared_ptr<std::atomic<std::uint64_t>> floor = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::jthread thread;
};

TEST(JitoFloorLamports, SaturatingConversionCappedAtTheMaximum) {
    struct Case {
        double landed_sol;
        std::uint64_t max;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0.000012, 1'000'000, 12000},
        {0.000012, 12000, 12000},
        {1.0, 5000, 5000},
        {-1.0, kMax, 0},
        {-0.0, kMax, 0},
        {std::nan(""), kMax, 0},
        {-std::numeric_limits<double>::infinity(), kMax, 0},
        {1e30, 7, 7},
        {1e30, kMax, kMax},  // saturates instead of wrapping
        {std::numeric_limits<double>::infinity(), kMax, kMax},
        {0.0000000019, kMax, 1},  // 1.9 lamports truncate toward zero
        {0.0, kMax, 0},
        {1.5, kMax, 1'500'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jito_floor_lamports(c.landed_sol, c.max), c.expected) << c.landed_sol << " capped at " << c.max;
    }
}

TEST(RefreshJitoFloor, ReadsTheBodyWhateverTheStatusAndKeepsTheFloorOnFailure) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::uint64_t max;
        std::uint64_t expected_floor;
        spdlog::level::level_enum level;
        std::string expected_line;
    };
    const std::vector<Case> cases = {
        {"ok", FakeReply::json(floor_body("0.000012")), kMax, 12000, spdlog::level::debug,
         "Updated jito floor price to: 12000"},
        {"error status, floor body", FakeReply::json(floor_body("0.00002"), 500), kMax, 20000, spdlog::level::debug,
         "Updated jito floor price to: 20000"},
        {"capped", FakeReply::json(floor_body("1.0")), 5000, 5000, spdlog::level::debug, "Updated jito floor price to: 5000"},
        {"html", FakeReply::text(200, "<html>busy</html>"), kMax, 777, spdlog::level::warn,
         "Failed to parse jito floor response into struct due to: "},
        {"missing landed75", FakeReply::json(R"({"landed25":1})", 200), kMax, 777, spdlog::level::warn,
         "Failed to parse jito floor response into struct due to: "},
        {"error status, other body", FakeReply::text(503, "down"), kMax, 777, spdlog::level::warn,
         "Failed to parse jito floor response into struct due to: "},
        {"no reply", FakeReply::drop_connection(), kMax, 777, spdlog::level::warn, "Failed to fetch jito floor: GET "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer worker;
        worker.script("GET", "/jito-floor", c.reply);
        test_support::LogCapture log;
        std::atomic<std::uint64_t> floor{777};
        const std::string url = quillon::background::jito_floor_url(worker.url());

        quillon::background::refresh_jito_floor(platform::HttpClient{}, url, floor, c.max);

        EXPECT_EQ(floor.load(), c.expected_floor);
        EXPECT_TRUE(log.contains(c.level, c.expected_line)) << ::testing::PrintToString(log.lines());
        ASSERT_EQ(worker.request_count(), 1u);
        const auto request = worker.requests().front();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/jito-floor");
        EXPECT_EQ(request.body, "");
    }
}

TEST(RefreshJitoFloor, WorkerUrlIsUsedAsWrittenWithoutSeparatorHandling) {
    FakeHttpServer worker;
    worker.set_default("GET", "//jito-floor", FakeReply::json(floor_body("0.000003")));
    std::atomic<std::uint64_t> floor{0};

    quillon::background::refresh_jito_floor(platform::HttpClient{}, quillon::background::jito_floor_url(worker.url() + "/"),
                                            floor, kMax);

    ASSERT_EQ(worker.request_count(), 1u);
    EXPECT_EQ(worker.requests().front().target, "//jito-floor");
    EXPECT_EQ(floor.load(), 3000u);
}

TEST(RefreshSolanaBlockhash, StoresHashAndHeightOrKeepsThemOnFailure) {
    FakeHttpServer node;
    node.script("POST", "/", {FakeReply::json(blockhash_reply(hash_of(7), 4242, 5151)),
                              FakeReply::json(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32005,"message":"behind"}})"),
                              FakeReply::drop_connection()});
    const solana::RpcClient rpc(node.url());
    LatestBlockhashHolder holder;
    test_support::LogCapture log;

    quillon::background::refresh_solana_blockhash(rpc, holder);
    EXPECT_EQ(holder.blockhash(), hash_of(7));
    EXPECT_EQ(holder.last_valid_block_height(), 4242u);
    // The slot the node answered at is the fan-out's minimum context slot; the line names it.
    EXPECT_EQ(holder.min_context_slot(), 5151u);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "SOLANA SLOT: 5151"));
    const auto body = nlohmann::json::parse(node.requests().front().body);
    EXPECT_EQ(body["method"], "getLatestBlockhash");
    EXPECT_EQ(body["params"], nlohmann::json::parse(R"([{"commitment":"confirmed"}])"));

    quillon::background::refresh_solana_blockhash(rpc, holder);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Failed to get solana latest blockhash due to: RPC response error -32005: behind"));
    quillon::background::refresh_solana_blockhash(rpc, holder);
    EXPECT_EQ(log.count("Failed to get solana latest blockhash due to: "), 2u);
    EXPECT_EQ(holder.blockhash(), hash_of(7));
    EXPECT_EQ(holder.last_valid_block_height(), 4242u);
    EXPECT_EQ(holder.min_context_slot(), 5151u);
}

TEST(PollJitoFloorAndSolanaBlockhash, PollsTheBlockhashEvery200msAndTheFloorOnceAtStart) {
    FakeHttpServer node;
    node.set_default("POST", "/", FakeReply::json(blockhash_reply(hash_of(3), 99)));
    FakeHttpServer worker;
    worker.set_default("GET", "/jito-floor", FakeReply::json(floor_body("0.000012")));
    test_support::LogCapture log;
    VirtualPauses three_seconds(3s);
    {
        RunningPoller poller(node.url(), worker.url(), kMax, {}, three_seconds.time_source());
        ASSERT_TRUE(three_seconds.wait_parked(2, 10s));
        poller.thread.request_stop();
        poller.thread.join();
        EXPECT_EQ(poller.floor->load(), 12000u);
        EXPECT_EQ(poller.holder->last_valid_block_height(), 99u);
        EXPECT_EQ(poller.holder->blockhash(), hash_of(3));
    }
    // Blockhash attempts at 0, 200, ..., 2800 ms; the floor at 0, the next one due at 10 s.
    EXPECT_EQ(node.request_count(), 15u);
    EXPECT_EQ(worker.request_count(), 1u);
    const auto asked = three_seconds.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 200ms), 15);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 10s), 1);
    EXPECT_EQ(asked.size(), 16u);
    EXPECT_EQ(log.count("Starting jito floor and solana blockhash poller task"), 1u);
}

TEST(PollJitoFloorAndSolanaBlockhash, PauseCountsFromTheEndOfEachAttempt) {
    FakeHttpServer node;
    std::vector<FakeReply> replies;
    for (std::uint8_t height = 1; height <= 5; ++height) {
        replies.push_back(FakeReply::json(blockhash_reply(hash_of(height), height)).after(100ms));
    }
    node.script("POST", "/", std::move(replies));
    FakeHttpServer worker;
    worker.set_default("GET", "/jito-floor", FakeReply::json(floor_body("0.000012")));
    VirtualPauses one_second(1s);
    const platform::Pause virtual_pause = one_second.pause();
    const auto holder = std::make_shared<LatestBlockhashHolder>();
    std::mutex mutex;
    std::vector<std::uint64_t> height_at_pause;
    const auto record_then_pause = [&](std::chrono::nanoseconds pause, std::stop_token stop) {
        if (pause == 200ms) {
            std::lock_guard lock(mutex);
            height_at_pause.push_back(holder->last_valid_block_height());
        }
        return virtual_pause(pause, stop);
    };
    {
        RunningPoller poller(node.url(), worker.url(), kMax, {.blockhash = 200ms, .jito_floor = 10s}, with_pause(record_then_pause),
                             holder);
        ASSERT_TRUE(one_second.wait_parked(2, 10s));
    }
    // Each 100 ms call ends before its pause begins, and the pause is the full 200 ms after it
    // (a fixed 200 ms period would leave 100 ms): attempts at 0, 200, ..., 800 ms of pauses.
    EXPECT_EQ(node.request_count(), 5u);
    EXPECT_EQ(height_at_pause, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    const auto asked = one_second.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 200ms), 5);
}

TEST(PollJitoFloorAndSolanaBlockhash, TheFloorLoopRunsOnBesideAHangingNode) {
    FakeHttpServer node;
    node.set_default("POST", "/", FakeReply::never_answer());
    FakeHttpServer worker;
    worker.set_default("GET", "/jito-floor", FakeReply::json(floor_body("0.000012")));
    VirtualPauses one_second(1s);
    {
        RunningPoller poller(node.url(), worker.url(), kMax, {.jito_floor = 100ms}, one_second.time_source());
        ASSERT_TRUE(one_second.wait_parked(1, 10s));
        ASSERT_TRUE(node.wait_for_requests(1, 10s));
        // The node lets its call go only once the stop is asked for.
        poller.thread.request_stop();
        node.stop();
    }
    // Floor attempts at 0, 100, ..., 900 ms while the first blockhash call still hangs.
    EXPECT_EQ(worker.request_count(), 10u);
    EXPECT_EQ(node.request_count(), 1u);
}

TEST(PollJitoFloorAndSolanaBlockhash, ASilentWorkerDoesNotStopTheFloorFromFollowingItLater) {
    FakeHttpServer node;
    node.set_default("POST", "/", FakeReply::json(blockhash_reply(hash_of(3), 99)));
    FakeHttpServer worker;
    worker.script("GET", "/jito-floor", FakeReply::never_answer());
    worker.set_default("GET", "/jito-floor", FakeReply::json(floor_body("0.000012")));
    test_support::LogCapture log;
    RunningPoller poller(node.url(), worker.url(), kMax, {.jito_floor = 100ms, .jito_floor_limit = 300ms});

    ASSERT_TRUE(worker.wait_for_requests(2, 30s)) << "the poller stopped asking after a call without a reply";
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (poller.floor->load() != 12000u && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(poller.floor->load(), 12000u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to fetch jito floor: GET "));
}

TEST(PollJitoFloorAndSolanaBlockhash, StopEndsABlockhashCallTheNodeNeverAnswers) {
    FakeHttpServer node;
    node.set_default("POST", "/", FakeReply::never_answer());
    FakeHttpServer worker;
    worker.set_default("GET", "/jito-floor", FakeReply::json(floor_body("0.000012")));
    test_support::LogCapture log;
    RunningPoller poller(node.url(), worker.url(), kMax);
    ASSERT_TRUE(node.wait_for_requests(1, 30s));

    // The node stays silent: only the stop can end the call (the client's own limit is 30 s; the
    // bound leaves a loaded machine room below it).
    const auto stopping = std::chrono::steady_clock::now();
    poller.thread.request_stop();
    poller.thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    EXPECT_EQ(poller.holder->blockhash(), solana::Hash{});
    EXPECT_FALSE(log.contains("Failed to get solana latest blockhash")) << "an abandoned call is not a failed fetch";
}

TEST(PollJitoFloorAndSolanaBlockhash, FailuresKeepTheStartValuesAndStopEndsAHangingFetch) {
    FakeHttpServer node;
    node.set_default("POST", "/", FakeReply::text(500, "oops"));
    FakeHttpServer worker;
    worker.set_default("GET", "/jito-floor", FakeReply::never_answer());
    test_support::LogCapture log;
    // The floor call's limit far beyond the bound below: only the stop can end the hanging fetch.
    RunningPoller poller(node.url(), worker.url(), kMax, {.jito_floor_limit = std::chrono::hours(1)});
    ASSERT_TRUE(worker.wait_for_requests(1, 30s));
    ASSERT_TRUE(node.wait_for_requests(2, 30s));

    const auto stopping = std::chrono::steady_clock::now();
    poller.thread.request_stop();
    poller.thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);

    EXPECT_EQ(poller.floor->load(), 0u);
    EXPECT_EQ(poller.holder->last_valid_block_height(), 0u);
    EXPECT_EQ(poller.holder->blockhash(), solana::Hash{});
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to get solana latest blockhash due to: HTTP status 500"));
    // The abandoned floor request is not a failed fetch.
    EXPECT_FALSE(log.contains("Failed to fetch jito floor"));
}

// A failure thrown inside either loop (here by an injected node transport, or by the pause) is
// logged at ERROR and the loop starts again after its period: the blockhash and the floor are
// still kept fresh afterwards, instead of the loop vanishing silently.
TEST(PollJitoFloorAndSolanaBlockhash, AThrowingDependencyIsLoggedAndItsLoopStartsAgainAfterItsPeriod) {
    FakeHttpServer worker;
    worker.set_default("GET", "/jito-floor", FakeReply::json(floor_body("0.000012")));
    std::atomic<int> node_calls = 0;
    // The node's transport runs out of memory on the first call, then answers.
    platform::HttpClient node([&](const platform::HttpRequest&) -> platform::Result<platform::HttpResponse> {
        if (node_calls++ == 0) throw std::bad_alloc();
        platform::HttpResponse reply;
        reply.status = 200;
        reply.body = blockhash_reply(hash_of(4), 77);
        return reply;
    });
    auto rpc = std::make_shared<const solana::RpcClient>("http://node", solana::Commitment::finalized, 1000ms, node);
    auto holder = std::make_shared<LatestBlockhashHolder>();
    auto floor = std::make_shared<std::atomic<std::uint64_t>>(0);
    test_support::LogCapture log;
    VirtualPauses fifteen_seconds(15s);
    // The first pause of the floor loop fails.
    auto floor_pause_failed = std::make_shared<std::atomic<bool>>(false);
    const platform::Pause pause = [&, inner = fifteen_seconds.pause()](std::chrono::nanoseconds duration,
                                                                          std::stop_token stop) {
        if (duration == 10s && !floor_pause_failed->exchange(true)) throw std::runtime_error("the clock broke");
        return inner(duration, stop);
    };
    {
        std::jthread poller([&](std::stop_token stop) {
            quillon::background::poll_jito_floor_and_solana_blockhash(rpc, holder, floor, worker.url(), kMax, stop,
                                                                      {}, with_pause(pause));
        });
        ASSERT_TRUE(fifteen_seconds.wait_parked(2, 10s));
    }
    const std::string again = " failed with an exception, starting again after its period: ";
    EXPECT_EQ(log.count("Solana blockhash poller" + again + "std::bad_alloc"), 1u);
    EXPECT_EQ(log.count("Jito floor poller" + again + "the clock broke"), 1u);
    for (const auto& line : log.entries()) {
        if (line.text.find(again) != std::string::npos) {
            EXPECT_EQ(line.level, spdlog::level::err);
        }
    }
    // Blockhash attempts at 0 (thrown), 200, ..., 14800 ms; the floor at 0 and, after its period, at 10 s.
    EXPECT_EQ(node_calls.load(), 75);
    EXPECT_EQ(holder->blockhash(), hash_of(4));
    EXPECT_EQ(holder->last_valid_block_height(), 77u);
    EXPECT_EQ(worker.request_count(), 2u);
    EXPECT_EQ(floor->load(), 12000u);
}

}  // namespace
