#include "platform/http.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "fakes/fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpRequest;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::closed_port;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(HttpStatusText, StandardPhraseOrUnknown) {
    const std::pair<long, std::string> cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {400, "400 Bad Request"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Content"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {306, "306 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) {
        platform::HttpResponse response;
        response.status = status;
        EXPECT_EQ(response.status_text(), text);
    }
}

// A URL from a setting may hold a provider's key in its user-info, its path or its query: texts show
// its origin only, then the path the service appended to it.
TEST(RedactUrl, ShowsTheOriginAndOnlyThePathTheServiceAppended) {
    constexpr auto kWhole = std::string_view::npos;
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"https://u:p@host/path?k=v", kWhole, "https://host"},
        {"https://user@host:8443/a?b", kWhole, "https://host:8443"},
        {"https://host/path", kWhole, "https://host"},
        {"https://host/v2/KEY", kWhole, "https://host"},
        {"https://name.provider.example/TOKEN/", kWhole, "https://name.provider.example"},
        {"https://host/path?api-key=SECRET#frag", kWhole, "https://host"},
        {"https://host/path#frag", kWhole, "https://host"},
        {"https://host?x=1@evil/", kWhole, "https://host"},  // '@' in the query is not user-info
        {"http://host/p@th", kWhole, "http://host"},
        {"http://u:p@host", kWhole, "http://host"},
        {"host:80/x?y=1", kWhole, "host:80"},
        {"http//user:pw@host/x?t=2", kWhole, "http"},  // malformed: no "://", so everything is path
        {"user:pw@host", kWhole, "host"},
        {"", kWhole, ""},
        // A path the service appended follows the setting's origin, without its query.
        {"https://host/v2/KEY/api/v1/bundles?uuid=K", 19, "https://host/api/v1/bundles"},
        {"https://u:p@host:1/TOKEN/quote?internal=K#f", 24, "https://host:1/quote"},
        {"https://host/?key=K/jito-floor", 19, "https://host/jito-floor"},
        {"http://host:9/intent-signature?request_pda=A", 13, "http://host:9/intent-signature"},
        {"http://host:9", 13, "http://host:9"},  // nothing appended
    };
    for (const auto& [url, own_path_at, redacted] : cases) {
        EXPECT_EQ(platform::redact_url(url, own_path_at), redacted) << url;
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a+b/c?d=e&f#g", "a%2Bb%2Fc%3Fd%3De%26f%23g"},
        {"100%", "100%25"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (const auto& [value, encoded] : cases) EXPECT_EQ(platform::percent_encode(value), encoded) << value;
}

// ---------------------------------------------------------------------------------------------
// Requests against the fake

TEST(HttpClient, SendsMethodHeadersQueryAndBody) {
    FakeHttpServer fake;
    fake.set_fallback(FakeReply::json(R"({"ok":true})", 201).with_header("X-Reply", "yes"));
    const HttpClient client;

    const std::string query = "ids=a%2Cb&q=" + platform::percent_encode("x y/z");
    // One origin, so the pooled handle is reused across methods: nothing of an earlier call
    // (body, method) may leak into the next.
    for (const std::string method : {"POST", "GET", "PUT", "DELETE", "PATCH", "GET"}) {
        HttpRequest request;
        request.method = method;
        request.url = fake.url() + "/items?" + query;
        request.headers = {{"X-Api-Key", "k1"}, {"Accept", "application/json"}};
        if (method != "GET") request.body = method + " body";
        const auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->status_text(), "201 Created");
        EXPECT_TRUE(response->is_success());
        EXPECT_EQ(response->body, R"({"ok":true})");
        EXPECT_EQ(response->header("x-reply"), "yes");
        EXPECT_EQ(response->header("content-type"), "application/json");

        const auto seen = fake.requests().back();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.target, "/items?ids=a%2Cb&q=x%20y%2Fz");
        EXPECT_EQ(seen.header("x-api-key"), "k1");
        EXPECT_EQ(seen.body, request.body) << method;
        EXPECT_FALSE(seen.header("Expect")) << method;
    }
}

// A pooled handle keeps its settings between calls: each call's method, body and headers must
// be its own, whatever the call before it on the same handle set.
TEST(HttpClient, ReusedHandleCarriesNothingOfTheCallBefore) {
    FakeHttpServer fake;
    fake.set_fallback(FakeReply::json(R"({"ok":true})"));
    const HttpClient client;
    struct Step {
        std::string method;
        std::string body;
        bool extra_header;
        std::string reply_body;  // a HEAD reply carries none
    };
    const Step steps[] = {
        {"HEAD", "", true, ""},
        {"GET", "", false, R"({"ok":true})"},
        {"POST", "first body", true, R"({"ok":true})"},
        {"DELETE", "", false, R"({"ok":true})"},
        {"GET", "", false, R"({"ok":true})"},
        {"PUT", "put body", true, R"({"ok":true})"},
        {"POST", "", false, R"({"ok":true})"},
        {"HEAD", "", false, ""},
        {"PATCH", "patch body", false, R"({"ok":true})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.method + " " + step.body);
        HttpRequest request;
        request.method = step.method;
        request.url = fake.url() + "/items";
        request.body = step.body;
        if (step.extra_header) request.headers = {{"X-Once", "1"}};
        const auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, step.reply_body);
        const auto seen = fake.requests().back();
        EXPECT_EQ(seen.method, step.method);
        EXPECT_EQ(seen.body, step.body);
        EXPECT_EQ(seen.header("X-Once").has_value(), step.extra_header);
    }
    std::set<int> ports;
    for (const auto& request : fake.requests()) ports.insert(request.remote_port);
    EXPECT_EQ(ports.size(), 1u) << "the calls did not share one handle";
}

TEST(HttpClient, PostJsonSetsContentTypeAndErrorStatusIsAResponse) {
    FakeHttpServer fake;
    fake.script("POST", "/rpc", FakeReply::text(500, "boom"));
    const HttpClient client;
    const auto response = client.post_json(fake.url() + "/rpc", R"({"id":1})");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status_text(), "500 Internal Server Error");
    EXPECT_FALSE(response->is_success());
    EXPECT_EQ(response->body, "boom");
    const auto seen = fake.requests("POST", "/rpc");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"id":1})");
}

std::string deflate_with(const std::string& text, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string brotli(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(HttpClient, DecodesCompressedReplies) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += R"({"slot":)" + std::to_string(i) + "},";
    const std::pair<std::string, std::function<std::string(const std::string&)>> encodings[] = {
        {"gzip", [](const std::string& t) { return deflate_with(t, 15 + 16); }},
        {"deflate", [](const std::string& t) { return deflate_with(t, 15); }},
        {"br", [](const std::string& t) { return brotli(t); }},
    };
    FakeHttpServer fake;
    const HttpClient client;
    for (const auto& [name, encode] : encodings) {
        const std::string encoded = encode(text);
        ASSERT_LT(encoded.size(), text.size());
        fake.script("GET", "/data", FakeReply::json(encoded).with_header("Content-Encoding", name));
        const auto response = client.get(fake.url() + "/data");
        ASSERT_TRUE(response) << name << ": " << response.error().message;
        EXPECT_EQ(response->body, text) << name;
        const auto offered = fake.requests().back().header("Accept-Encoding");
        ASSERT_TRUE(offered);
        EXPECT_NE(offered->find(name), std::string::npos) << *offered;
    }
}

TEST(HttpClient, ReplyBodiesAreCappedAfterDecompression) {
    const std::string zeros(64u << 20, '0');
    struct Case {
        const char* name;
        FakeReply reply;
        bool taken;
    };
    std::vector<Case> cases;
    cases.push_back({"body of exactly the cap", FakeReply::text(200, std::string(platform::kMaxReplyBody, 'x')), true});
    cases.push_back({"one byte over", FakeReply::text(200, std::string(platform::kMaxReplyBody + 1, 'x')), false});
    cases.push_back({"error status, oversized body", FakeReply::text(500, std::string(3 * platform::kMaxReplyBody, 'x')), false});
    for (const char* encoding : {"gzip", "deflate", "br"}) {
        // A reply of well under a megabyte that inflates to 64 MiB.
        const std::string small = encoding == std::string("br") ? brotli(zeros)
                                  : deflate_with(zeros, encoding == std::string("gzip") ? 15 + 16 : 15);
        EXPECT_LT(small.size(), 1u << 20) << encoding;
        cases.push_back({encoding, FakeReply::text(200, small).with_header("Content-Encoding", encoding), false});
    }
    FakeHttpServer fake;
    const HttpClient client;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("POST", "/rpc", std::move(c.reply));
        const auto start = Clock::now();
        const auto response = client.post_json(fake.url() + "/rpc?key=secret", "{}");
        // Refused as the bytes arrive; the bound is wide so that only a call that does not end
        // fails it on a loaded machine.
        EXPECT_LT(Clock::now() - start, 10s);
        if (c.taken) {
            ASSERT_TRUE(response) << response.error().message;
            EXPECT_EQ(response->body.size(), platform::kMaxReplyBody);
            continue;
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, platform::ErrorCode::undecodable_reply);
        EXPECT_EQ(response.error().message, "POST " + fake.url() + " failed due to: reply body larger than " +
                                                std::to_string(platform::kMaxReplyBody) + " bytes");
    }
}

TEST(HttpClient, TransportAnswersInPlaceOfTheNetworkUnderTheSameRules) {
    std::vector<HttpRequest> seen;
    const HttpClient client([&seen](const HttpRequest& request) -> platform::Result<platform::HttpResponse> {
        seen.push_back(request);
        platform::HttpResponse response;
        response.status = 503;
        response.body = request.body;  // the reply echoes the request body
        return response;
    });
    struct Case {
        const char* name;
        std::string body;
        bool cancelled;
        std::optional<platform::ErrorCode> error;  // none: the transport's reply comes back
    };
    const std::vector<Case> cases = {
        {"reply passed through", "{\"a\":1}", false, std::nullopt},
        {"reply of exactly the cap", std::string(platform::kMaxReplyBody, 'x'), false, std::nullopt},
        {"reply one byte over the cap", std::string(platform::kMaxReplyBody + 1, 'x'), false, platform::ErrorCode::undecodable_reply},
        {"cancelled before it starts", "{}", true, platform::ErrorCode::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        std::stop_source stop;
        if (c.cancelled) stop.request_stop();
        const auto response = client.post_json("http://127.0.0.1:1/rpc?key=secret", c.body, 5s, stop.get_token());
        if (c.error) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().code, *c.error);
            EXPECT_EQ(response.error().message.find("secret"), std::string::npos) << response.error().message;
            EXPECT_EQ(seen.size(), c.cancelled ? 0u : 1u);
            continue;
        }
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 503);
        EXPECT_EQ(response->body, c.body);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].url, "http://127.0.0.1:1/rpc?key=secret");
        EXPECT_EQ(seen[0].timeout, 5s);
    }
}

TEST(HttpClient, DeadlineEndsACallToAServerThatNeverAnswers) {
    FakeHttpServer fake;
    fake.set_default("GET", "/slow", FakeReply::never_answer());
    const HttpClient client;
    const auto start = Clock::now();
    const auto response = client.get(fake.url() + "/slow?api-key=SECRET", 300ms);
    const auto elapsed = since(start);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, platform::ErrorCode::timed_out);
    EXPECT_NE(response.error().message.find("timed out"), std::string::npos) << response.error().message;
    EXPECT_EQ(response.error().message.find("SECRET"), std::string::npos) << response.error().message;
    // libcurl counts the deadline from its own start of the transfer and may fire a millisecond
    // before ours; what matters is that the call is cut near the deadline, not much earlier or later.
    EXPECT_GE(elapsed, 290ms);
    // Without the deadline the call would wait for ever; a loaded machine gets a wide margin.
    EXPECT_LT(elapsed, 10s);
}

TEST(HttpClient, ReusedHandleForgetsAnEarlierDeadline) {
    FakeHttpServer fake;
    fake.set_default("GET", "/a", FakeReply::json("{}"));
    fake.script("GET", "/b", FakeReply::json("late").after(1200ms));
    const HttpClient client;
    ASSERT_TRUE(client.get(fake.url() + "/a"));  // connects, so the next call is one round trip
    ASSERT_TRUE(client.get(fake.url() + "/a", 1000ms));
    const auto response = client.get(fake.url() + "/b");  // no deadline
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "late");
}

TEST(HttpClient, TenConcurrentCallsOverlap) {
    FakeHttpServer fake;
    // No reply before all ten calls are in: calls made one after the other would each wait out
    // the handler's bound instead.
    std::atomic<int> answered_early{0};
    fake.handle("GET", "/together", [&](const fakes::RecordedRequest&) {
        if (!fake.wait_for_requests(10, 10s)) ++answered_early;
        return FakeReply::json("{}");
    });
    const HttpClient client;
    std::vector<platform::Result<platform::HttpResponse>> results(10);
    {
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&result, copy = client, url = fake.url()] { result = copy.get(url + "/together"); });
        }
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200);
    }
    EXPECT_EQ(fake.request_count(), 10u);
    EXPECT_EQ(answered_early.load(), 0) << "the calls did not overlap";
}

TEST(HttpClient, ManyThreadsGetTheirOwnReplies) {
    FakeHttpServer fake;
    fake.handle("GET", "/echo", [](const fakes::RecordedRequest& request) {
        return FakeReply::text(200, request.query);
    });
    const HttpClient client;
    std::atomic<int> mismatches{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    const std::string id = "id=" + std::to_string(t) + "-" + std::to_string(i);
                    const auto response = client.get(fake.url() + "/echo?" + id);
                    if (!response || response->body != id) ++mismatches;
                }
            });
        }
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(fake.request_count(), 200u);
}

TEST(HttpClient, CancelledFromAnotherThread) {
    FakeHttpServer fake;
    fake.set_default("GET", "/hold", FakeReply::never_answer());
    const HttpClient client;

    // Cancel once the request is in flight: the fake holds it and will never answer.
    std::stop_source stop;
    Clock::time_point stopped_at;
    std::jthread canceller([&] {
        ASSERT_TRUE(fake.wait_for_requests(1, 30s));
        std::this_thread::sleep_for(50ms);
        stopped_at = Clock::now();
        stop.request_stop();
    });
    const auto response = client.get(fake.url() + "/hold", std::nullopt, stop.get_token());
    const auto returned_at = Clock::now();
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "request cancelled");
    EXPECT_EQ(response.error().code, platform::ErrorCode::cancelled);
    // Without the cancellation the call would wait for ever; the bound only gives a loaded
    // machine room to schedule the woken thread.
    EXPECT_LT(returned_at - stopped_at, 10s);
    EXPECT_EQ(fake.request_count(), 1u);

    // Already cancelled: nothing is sent.
    const auto again = client.get(fake.url() + "/hold", std::nullopt, stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "request cancelled");
    EXPECT_EQ(fake.request_count(), 1u);

    // The client stays usable after a cancelled call.
    fake.script("GET", "/after", FakeReply::json("{}"));
    EXPECT_TRUE(client.get(fake.url() + "/after", 30000ms));
}

// A call waits for its peer in the kernel; the wake-up a cancelled call on the same handle was
// sent must not stay behind and turn the next call's wait into a busy loop.
TEST(HttpClient, WaitsWithoutSpinningAfterACancelledCallOnTheSameHandle) {
    FakeHttpServer fake;
    fake.set_default("GET", "/hold", FakeReply::never_answer());
    fake.set_default("GET", "/slow", FakeReply::json("{}").after(400ms));
    const HttpClient client;
    std::stop_source stop;
    std::jthread canceller([&] {
        ASSERT_TRUE(fake.wait_for_requests(1, 30s));
        stop.request_stop();
    });
    ASSERT_FALSE(client.get(fake.url() + "/hold", std::nullopt, stop.get_token()));
    canceller.join();

    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    const auto response = client.get(fake.url() + "/slow", 30000ms);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    ASSERT_TRUE(response) << response.error().message;
    const auto cpu = std::chrono::seconds(after.tv_sec - before.tv_sec) + std::chrono::nanoseconds(after.tv_nsec - before.tv_nsec);
    // A call costs well under a millisecond of CPU; spinning through the 400 ms wait costs most of it.
    EXPECT_LT(cpu, 100ms);
}

TEST(HttpClient, RefusedConnectionErrorHidesCredentialsPathAndQuery) {
    const HttpClient client;
    const std::string port = std::to_string(closed_port());
    const auto response = client.get("http://user:hunter2@127.0.0.1:" + port + "/v2/pathtoken/rpc?api-key=topsecret#frag");
    ASSERT_FALSE(response);
    const auto& message = response.error().message;
    EXPECT_EQ(response.error().code, platform::ErrorCode::unavailable);
    EXPECT_TRUE(message.starts_with("GET http://127.0.0.1:" + port + " failed due to: ")) << message;
    EXPECT_NE(message.find("Failed to connect"), std::string::npos) << message;
    for (const char* secret : {"user", "hunter2", "pathtoken", "topsecret", "api-key", "frag"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in " << message;
    }
}

TEST(HttpClient, DroppedConnectionIsATransportError) {
    FakeHttpServer fake;
    fake.script("GET", "/drop", FakeReply::drop_connection());
    const HttpClient client;
    const auto response = client.get(fake.url() + "/drop", 30000ms);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, platform::ErrorCode::unavailable);
    EXPECT_NE(response.error().message.find("due to: "), std::string::npos) << response.error().message;
}

TEST(HttpClient, ReusesConnectionsAcrossCallsThreadsAndCopies) {
    FakeHttpServer fake;
    fake.set_default("GET", "/ping", FakeReply::json("{}"));
    const HttpClient client;
    ASSERT_TRUE(client.get(fake.url() + "/ping"));
    ASSERT_TRUE(client.get(fake.url() + "/ping"));
    std::jthread([&] { ASSERT_TRUE(client.get(fake.url() + "/ping")); }).join();
    const HttpClient copy = client;
    ASSERT_TRUE(copy.get(fake.url() + "/ping"));

    std::set<int> ports;
    for (const auto& request : fake.requests()) ports.insert(request.remote_port);
    EXPECT_EQ(ports.size(), 1u) << "every call opened a new connection";
}

// The service talks to more peers than libcurl keeps connections to by default (RPC nodes, block
// engines, signer, aggregator, tip floor): calls to them in turn still reuse one connection each.
TEST(HttpClient, KeepsAConnectionToEveryPeerItTalksToInTurn) {
    constexpr std::size_t kPeers = 8;
    std::vector<std::unique_ptr<FakeHttpServer>> peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<FakeHttpServer>(4));
        peers.back()->set_default("POST", "/rpc", FakeReply::json("{}"));
    }
    const HttpClient client;
    for (int round = 0; round < 3; ++round) {
        for (const auto& peer : peers) ASSERT_TRUE(client.post_json(peer->url() + "/rpc", "{}", 30000ms));
    }
    for (std::size_t i = 0; i < kPeers; ++i) {
        std::set<int> ports;
        for (const auto& request : peers[i]->requests()) ports.insert(request.remote_port);
        EXPECT_EQ(ports.size(), 1u) << "peer " << i << " saw a new connection for a call";
    }
}

// A certificate for 127.0.0.1 that no system root vouches for.
struct SelfSignedCertificate {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();

    SelfSignedCertificate() {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* alt_name = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, alt_name, -1);
        X509_EXTENSION_free(alt_name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSignedCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(HttpClient, RejectsACertificateNoSystemRootVouchesFor) {
    SelfSignedCertificate certificate;
    httplib::SSLServer server(certificate.cert, certificate.key);
    ASSERT_TRUE(server.is_valid());
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret data", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::jthread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const HttpClient client;
    const auto response = client.get("https://127.0.0.1:" + std::to_string(port) + "/x?token=abc", 30000ms);
    server.stop();
    ASSERT_FALSE(response) << response->body;
    EXPECT_EQ(response.error().code, platform::ErrorCode::unavailable);
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    EXPECT_EQ(response.error().message.find("abc"), std::string::npos) << response.error().message;
}

}  // namespace
