// CPU of one HTTP exchange on the calling thread: a POST of about 1 KB of JSON through
// platform::HttpClient, and the same POST through one reused libcurl easy handle with no more
// options than the exchange needs (the floor the client is measured against). Both talk to one
// keep-alive server on 127.0.0.1 in this process; the server's threads are not counted, as the
// benchmark's CPU column is the calling thread's own CPU time.
//
//   build/bench/http_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <curl/curl.h>

// The server answers in more than one write; without this, Nagle's algorithm holds the second
// until the client's delayed acknowledgement, and every exchange waits ~40 ms.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/http.hpp"

namespace {

// A JSON-RPC call of the size the service sends most (a transaction simulation, ~1 KB).
std::string request_body() {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"simulateTransaction","params":[")";
    body.append(900, 'A');
    body += R"(",{"encoding":"base64","commitment":"processed"}]})";
    return body;
}

const std::string kReply = R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":123456},"value":{"err":null,"logs":[]}}})";

// One keep-alive server for the whole run.
class Server {
public:
    Server() {
        server_.set_keep_alive_max_count(1u << 30);
        server_.set_keep_alive_timeout(600);
        server_.Post("/rpc", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kReply, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) std::abort();
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

Server& server() {
    static Server instance;
    return instance;
}

void BM_HttpClientPost(benchmark::State& state) {
    const std::string url = server().url();
    const std::string body = request_body();
    const platform::HttpClient client;
    for (auto _ : state) {
        auto response = client.post_json(url, body, std::chrono::milliseconds(30000));
        if (!response || response->status != 200 || response->body != kReply) {
            state.SkipWithError("HttpClient exchange failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_HttpClientPost)->MinTime(2.0);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
    const std::string url = server().url();
    const std::string body = request_body();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (std::getenv("HTTP_BENCH_VERBOSE")) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    for (auto _ : state) {
        reply.clear();
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200 || reply != kReply) {
            state.SkipWithError("bare libcurl exchange failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlPost)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
