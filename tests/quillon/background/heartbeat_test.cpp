#include "quillon/background/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "fakes/virtual_pauses.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeReply;

// "http://<user-info>@127.0.0.1:PORT/beat?token=...": a monitor URL carrying secrets in its
// user-info, its query and (as a provider's key would) its path.
std::string secret_url(const FakeHttpServer& monitor) {
    return "http://beat-user:pw-hidden@127.0.0.1:" + std::to_string(monitor.port()) + "/beat?token=tk-hidden&x=1";
}

void expect_no_secret(const test_support::LogCapture& log) {
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("pw-hidden"), std::string::npos) << line;
        EXPECT_EQ(line.find("tk-hidden"), std::string::npos) << line;
        EXPECT_EQ(line.find("/beat"), std::string::npos) << line;
    }
}

std::shared_ptr<const quillon::AppConfig> config_for(std::string url, std::uint64_t interval_ms) {
    auto config = std::make_shared<quillon::AppConfig>();
    config->heartbeat_url = std::move(url);
    config->heartbeat_interval_ms = interval_ms;
    return config;
}

TEST(Beat, SuccessLogsNothingOtherStatusesLogStatusAndBody) {
    struct Case {
        FakeReply reply;
        std::vector<std::string> expected_lines;
    };
    const std::vector<Case> cases = {
        {FakeReply::text(204, ""), {}},
        {FakeReply::text(200, "fine"), {}},
        {FakeReply::text(299, ""), {}},
        {FakeReply::text(404, "nope"), {"Heartbeat failed with status: 404 Not Found, message: [nope]"}},
        {FakeReply::text(503, ""), {"Heartbeat failed with status: 503 Service Unavailable, message: []"}},
        // Redirects are not followed: the monitor did not take the beat.
        {FakeReply::text(301, "moved").with_header("Location", "/elsewhere"),
         {"Heartbeat failed with status: 301 Moved Permanently, message: [moved]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        FakeHttpServer monitor;
        monitor.script("GET", "/beat", c.reply);
        test_support::LogCapture log;

        quillon::background::beat(platform::HttpClient{}, secret_url(monitor));

        EXPECT_EQ(log.lines(), c.expected_lines);
        for (const auto& entry : log.entries()) EXPECT_EQ(entry.level, spdlog::level::err);
        ASSERT_EQ(monitor.request_count(), 1u);
        const auto request = monitor.requests().front();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/beat?token=tk-hidden&x=1");  // as configured, nothing added
        EXPECT_EQ(request.body, "");
    }
}

TEST(Beat, TransportFailureIsLoggedWithTheUrlRedacted) {
    FakeHttpServer monitor;
    monitor.script("GET", "/beat", FakeReply::drop_connection());
    test_support::LogCapture log;

    quillon::background::beat(platform::HttpClient{}, secret_url(monitor));

    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries().front().level, spdlog::level::err);
    EXPECT_TRUE(log.contains("Heartbeat failed due to: GET http://127.0.0.1:" + std::to_string(monitor.port()) +
                             " failed due to: "))
        << ::testing::PrintToString(log.lines());
    expect_no_secret(log);
}

TEST(StartSendingHeartbeat, BeatsAtStartThenAfterEveryPauseUntilStopped) {
    FakeHttpServer monitor;
    // Each beat takes 30 ms, so a pause measured from the beat's start would be shorter.
    monitor.set_default("GET", "/beat", FakeReply::text(204, "").after(30ms));
    test_support::LogCapture log;
    fakes::VirtualPauses half_a_second(550ms);
    {
        std::jthread task([config = config_for(secret_url(monitor), 100), time = half_a_second.time_source()](
                              std::stop_token stop) { quillon::background::start_sending_heartbeat(config, stop, time); });
        ASSERT_TRUE(half_a_second.wait_parked(1, 10s));
    }
    // Beats at 0, 100, ..., 500 ms, each pause the full interval from the end of the beat before.
    EXPECT_EQ(monitor.request_count(), 6u);
    EXPECT_EQ(half_a_second.asked(), std::vector<std::chrono::nanoseconds>(6, 100ms));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Starting heartbeat to: http://127.0.0.1:" +
                                                    std::to_string(monitor.port())});
    expect_no_secret(log);
}

// A failure thrown in the beat loop (here by the pause) is logged at ERROR and the beats start again
// after the interval.
TEST(StartSendingHeartbeat, AThrowingPauseIsLoggedAndTheBeatsStartAgainAfterTheInterval) {
    FakeHttpServer monitor;
    monitor.set_default("GET", "/beat", FakeReply::text(204, ""));
    test_support::LogCapture log;
    fakes::VirtualPauses half_a_second(550ms);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    const platform::Pause pause = [failed, inner = half_a_second.pause()](std::chrono::nanoseconds duration,
                                                                         std::stop_token stop) {
        if (!failed->exchange(true)) throw std::runtime_error("the clock broke");
        return inner(duration, stop);
    };
    const platform::TimeSource time(&platform::now_ms, &platform::MonotonicClock::now, pause);
    {
        std::jthread task([config = config_for(secret_url(monitor), 100), time](std::stop_token stop) {
            quillon::background::start_sending_heartbeat(config, stop, time);
        });
        ASSERT_TRUE(half_a_second.wait_parked(1, 10s));
    }
    // Beats at 0, then, an interval after the failure, at 100, ..., 500 ms.
    EXPECT_EQ(monitor.request_count(), 6u);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Heartbeat failed with an exception, starting again after its period: the clock broke"));
    expect_no_secret(log);
}

TEST(StartSendingHeartbeat, StopEndsABeatTheMonitorNeverAnswers) {
    FakeHttpServer monitor;
    monitor.set_default("GET", "/beat", FakeReply::never_answer());
    test_support::LogCapture log;
    std::jthread task([config = config_for(monitor.url() + "/beat", 60000)](std::stop_token stop) {
        quillon::background::start_sending_heartbeat(config, stop);
    });
    ASSERT_TRUE(monitor.wait_for_requests(1, 30s));

    // A beat has no limit of its own: without the stop the join would wait for ever. The bound
    // leaves a loaded machine room.
    const auto stopping = std::chrono::steady_clock::now();
    task.request_stop();
    task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    EXPECT_FALSE(log.contains("Heartbeat failed"));
}

TEST(StartSendingHeartbeat, LargestIntervalWaitsInsteadOfBeatingWithoutPause) {
    EXPECT_EQ(quillon::background::heartbeat_pause(60000), 60000ms);
    EXPECT_EQ(quillon::background::heartbeat_pause(0), 0ms);
    const auto longest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(quillon::background::heartbeat_pause(longest), quillon::background::kLongestHeartbeatPause);

    FakeHttpServer monitor;
    monitor.set_default("GET", "/beat", FakeReply::text(204, ""));
    {
        std::jthread task([config = config_for(monitor.url() + "/beat", longest)](std::stop_token stop) {
            quillon::background::start_sending_heartbeat(config, stop);
        });
        ASSERT_TRUE(monitor.wait_for_requests(1, 30s));
        std::this_thread::sleep_for(300ms);  // a beat without pause would ask again within it
    }
    EXPECT_EQ(monitor.request_count(), 1u);
}

}  // namespace
