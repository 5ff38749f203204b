#include "fakes/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeReply;
using Clock = std::chrono::steady_clock;

TEST(FakeHttpServer, PlaysScriptThenHandlerThenDefaultThenFallback) {
    FakeHttpServer fake;
    fake.script("GET", "/a", {FakeReply::json("1", 201), FakeReply::json("2", 202)});
    fake.set_default("GET", "/a", FakeReply::json("d", 203));
    fake.script("POST", "/rpc", FakeReply::json("scripted"));
    fake.handle("POST", "/rpc", [](const test_support::RecordedRequest& request) {
        return FakeReply::json("echo:" + request.body);
    });
    fake.set_default("*", "/any", FakeReply::json("wild", 299));
    const platform::HttpClient client;
    const auto status = [&](const std::string& path) { return client.get(fake.url() + path)->status; };

    EXPECT_EQ(status("/a"), 201);
    EXPECT_EQ(status("/a"), 202);
    EXPECT_EQ(status("/a"), 203);
    EXPECT_EQ(status("/a?x=1"), 203);  // routes match the path without the query
    EXPECT_EQ(status("/missing"), 404);
    EXPECT_EQ(status("/any"), 299);
    EXPECT_EQ(client.post_json(fake.url() + "/rpc", "x")->body, "scripted");
    EXPECT_EQ(client.post_json(fake.url() + "/rpc", "y")->body, "echo:y");
    EXPECT_EQ(fake.requests("GET", "/a").size(), 4u);
}

TEST(FakeHttpServer, RecordsTheRawTargetAndArrivalTime) {
    FakeHttpServer fake;
    const platform::HttpClient client;
    const auto before = Clock::now();
    ASSERT_TRUE(client.get(fake.url() + "/a%2Fb/c?x=%20y&z=1+2"));
    const auto after = Clock::now();
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/a%2Fb/c?x=%20y&z=1+2");
    EXPECT_EQ(seen[0].path, "/a%2Fb/c");
    EXPECT_EQ(seen[0].query, "x=%20y&z=1+2");
    EXPECT_FALSE(seen[0].header("REMOTE_ADDR"));
    EXPECT_GT(seen[0].remote_port, 0);
    EXPECT_GE(seen[0].arrived, before);
    EXPECT_LE(seen[0].arrived, after);
}

TEST(FakeHttpServer, StoppingReleasesHeldRequestsAndIdleConnections) {
    auto fake = std::make_unique<FakeHttpServer>();
    fake->set_default("GET", "/hold", FakeReply::never_answer());
    fake->set_default("GET", "/ok", FakeReply::json("{}"));
    const platform::HttpClient client;
    ASSERT_TRUE(client.get(fake->url() + "/ok"));  // leaves an idle keep-alive connection

    platform::Result<platform::HttpResponse> held;
    std::jthread caller([&] { held = client.get(fake->url() + "/hold"); });
    ASSERT_TRUE(fake->wait_for_requests(2, 30s));
    const auto start = Clock::now();
    fake.reset();
    caller.join();
    EXPECT_LT(Clock::now() - start, 3s);  // not the 5 s keep-alive wait, nor a hang
    EXPECT_FALSE(held);  // the held request ends with the connection, without a reply
}

// Releasing ends the requests held so far with a dropped connection; a later one is held again.
TEST(FakeHttpServer, ReleaseEndsHeldRequestsOnly) {
    FakeHttpServer fake;
    fake.set_default("GET", "/hold", FakeReply::never_answer());
    const platform::HttpClient client;

    platform::Result<platform::HttpResponse> first;
    std::jthread caller([&] { first = client.get(fake.url() + "/hold", 20s); });
    ASSERT_TRUE(fake.wait_for_requests(1, 5s));
    const auto start = Clock::now();
    fake.release_held();
    caller.join();
    EXPECT_LT(Clock::now() - start, 5s);  // not the caller's own 20 s limit
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, platform::ErrorCode::unavailable) << first.error().message;

    // Held again until the client's own limit.
    const auto second = client.get(fake.url() + "/hold", 300ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::ErrorCode::timed_out) << second.error().message;
}

// A delayed reply and a held one sleep through a stream of other requests: each arrival must not
// wake them (under load that was a core's worth of needless wake-ups). Stop still ends the delay.
TEST(FakeHttpServer, DelayedAndHeldRepliesSleepThroughOtherRequests) {
    auto fake = std::make_unique<FakeHttpServer>();
    fake->set_default("GET", "/slow", FakeReply::json("{}").after(60s));
    fake->set_default("GET", "/hold", FakeReply::never_answer());
    fake->set_default("GET", "/ok", FakeReply::json("{}"));
    const platform::HttpClient client;

    platform::Result<platform::HttpResponse> slow;
    platform::Result<platform::HttpResponse> held;
    std::jthread slow_caller([&] { slow = client.get(fake->url() + "/slow"); });
    std::jthread held_caller([&] { held = client.get(fake->url() + "/hold"); });
    ASSERT_TRUE(fake->wait_for_requests(2, 30s));
    constexpr int kOthers = 200;
    for (int i = 0; i < kOthers; ++i) ASSERT_TRUE(client.get(fake->url() + "/ok"));
    EXPECT_LE(fake->needless_wakeups(), 4u);  // a few spurious wake-ups at most, not one per request

    const auto start = Clock::now();
    fake.reset();
    slow_caller.join();
    held_caller.join();
    EXPECT_LT(Clock::now() - start, 10s);  // the stop cut the 60 s delay short
    EXPECT_FALSE(slow);
    EXPECT_FALSE(held);
}

}  // namespace
