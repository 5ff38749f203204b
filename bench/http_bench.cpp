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

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <memory>
#include <mutex>
#include <set>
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

long long thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One keep-alive server for the whole run.
class Server {
public:
    // Connections the servers saw so far (each client port counted once per server).
    static std::size_t accepted() { return accepted_count().load(); }

    Server() {
        server_.set_keep_alive_max_count(1u << 30);
        server_.set_keep_alive_timeout(600);
        // A kept-alive connection holds a worker: room for every caller's connection.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.Post("/rpc", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard guard(ports_mutex_);
                if (ports_.insert(req.remote_port).second) ++accepted_count();
            }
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
    static std::atomic<std::size_t>& accepted_count() {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    httplib::Server server_;
    std::mutex ports_mutex_;
    std::set<int> ports_;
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

// The service's pattern: many threads at once, each talking to several peers in turn (signature
// service, RPC node, block engines, aggregator). Reports the callers' own CPU per call and how
// many connections the servers accepted: a call that finds no idle connection to its peer pays
// for a new one.
void BM_HttpClientManyPeersManyThreads(benchmark::State& state) {
    static std::vector<std::unique_ptr<Server>> peers = [] {
        std::vector<std::unique_ptr<Server>> out;
        for (int i = 0; i < 8; ++i) out.push_back(std::make_unique<Server>());
        return out;
    }();
    const int threads = static_cast<int>(state.range(0));
    constexpr int kCallsPerThread = 100;
    const std::string body = request_body();
    const platform::HttpClient client;
    std::atomic<long long> cpu_ns{0};
    std::atomic<int> failures{0};
    const std::size_t accepted_before = Server::accepted();
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const long long start = thread_cpu_ns();
                for (int i = 0; i < kCallsPerThread; ++i) {
                    const auto& peer = *peers[static_cast<std::size_t>(t + i) % peers.size()];
                    auto response = client.post_json(peer.url(), body, std::chrono::milliseconds(30000));
                    if (!response || response->body != kReply) ++failures;
                }
                cpu_ns += thread_cpu_ns() - start;
            });
        }
        for (auto& worker : workers) worker.join();
    }
    if (failures > 0) state.SkipWithError("an exchange failed");
    const double calls = static_cast<double>(state.iterations()) * threads * kCallsPerThread;
    state.counters["caller_cpu_us_per_call"] = static_cast<double>(cpu_ns.load()) / 1000.0 / calls;
    state.counters["connections_per_100_calls"] = 100.0 * static_cast<double>(Server::accepted() - accepted_before) / calls;
}
BENCHMARK(BM_HttpClientManyPeersManyThreads)->Arg(1)->Arg(16)->Iterations(2)->UseRealTime();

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
