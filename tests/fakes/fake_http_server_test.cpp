#include "fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using Clock = std::chrono::steady_clock;

TEST(FakeHttpServer, PlaysScriptThenHandlerThenDefaultThenFallback) {
    FakeHttpServer fake;
    fake.script("GET", "/a", {FakeReply::json("1", 201), FakeReply::json("2", 202)});
    fake.set_default("GET", "/a", FakeReply::json("d", 203));
    fake.script("POST", "/rpc", FakeReply::json("scripted"));
    fake.handle("POST", "/rpc", [](const fakes::RecordedRequest& request) {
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

// A keep-alive connection opened by hand: one request at a time, its whole reply read back.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The reply's body, or "" when the connection failed; the reply must carry a Content-Length.
    std::string get(const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return "";
        }
        std::string reply;
        for (;;) {
            const auto head_end = reply.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto length_at = reply.find("Content-Length: ");
                if (length_at == std::string::npos || length_at > head_end) return "";
                const auto length = std::stoul(reply.substr(length_at + 16));
                if (reply.size() >= head_end + 4 + length) return reply.substr(head_end + 4, length);
            }
            char buffer[4096];
            const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return "";
            reply.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Segments with data this side has received so far.
    std::uint32_t data_segments_in() const {
        ::tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
        return info.tcpi_data_segs_in;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Times this process's threads gave up the processor of their own accord (waits and sleeps).
std::uint64_t voluntary_switches() {
    std::uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(24));
        }
    }
    closedir(tasks);
    return total;
}

// A client's pool keeps connections open between calls. An idle one must cost the fake nothing
// until its next request: a worker that looks at it every few milliseconds costs, over hundreds
// of pooled connections, a core taken from the service being measured.
TEST(FakeHttpServer, IdleKeepAliveConnectionsDoNotWakeTheServer) {
    FakeHttpServer fake;
    fake.set_default("GET", "/ok", FakeReply::json("{\"n\":1}"));
    constexpr int kConnections = 8;
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < kConnections; ++i) {
        connections.push_back(std::make_unique<RawConnection>(fake.port()));
        ASSERT_EQ(connections.back()->get("/ok"), "{\"n\":1}");
    }

    // Polling every ten milliseconds would wake each connection's worker about 20 times here.
    const auto before = voluntary_switches();
    std::this_thread::sleep_for(200ms);
    const auto woken = voluntary_switches() - before;
    EXPECT_LE(woken, 2u * kConnections) << "the server woke " << woken << " times with every connection idle";

    // Each connection still serves its next request.
    for (auto& connection : connections) EXPECT_EQ(connection->get("/ok"), "{\"n\":1}");
    EXPECT_EQ(fake.request_count(), 2u * kConnections);
}

// A server answering a small request sends the reply in one segment; the server library writes
// a reply's head and its body apart, and two segments wake a waiting client twice per exchange.
TEST(FakeHttpServer, ASmallReplyLeavesInOneSegment) {
    FakeHttpServer fake;
    fake.set_default("GET", "/ok", FakeReply::json(std::string(2000, 'x')));
    RawConnection connection(fake.port());
    for (int exchange = 1; exchange <= 3; ++exchange) {
        ASSERT_EQ(connection.get("/ok"), std::string(2000, 'x'));
        EXPECT_EQ(connection.data_segments_in(), static_cast<std::uint32_t>(exchange));
    }
}

}  // namespace
