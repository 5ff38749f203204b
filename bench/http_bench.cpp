// CPU of one HTTP exchange on the calling thread: a POST of about 1 KB of JSON through
// platform::HttpClient, and the same POST through one reused libcurl easy handle with no more
// options than the exchange needs (the floor the client is measured against), with and without
// the offer of compressed replies the client makes. All talk to keep-alive servers on 127.0.0.1
// in this process; the servers' threads are not counted, as the benchmark's CPU column is the
// calling thread's own CPU time.
//
// The argument of each single-peer benchmark picks the server: 0 sends the reply as it is (as
// the fake network does), 1 compresses it when the request offers an encoding (brotli first).
// Counters per call, from the calling thread's own usage: minor page faults and context
// switches (each a wait in the kernel).
//
//   build/bench/http_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The calling thread's page faults and context switches from construction to report().
class ThreadUsage {
public:
    ThreadUsage() : start_(now()) {}
    void report(benchmark::State& state, double calls) const {
        const rusage end = now();
        state.counters["faults_per_call"] = static_cast<double>(end.ru_minflt + end.ru_majflt - start_.ru_minflt - start_.ru_majflt) / calls;
        state.counters["ctx_switches_per_call"] =
            static_cast<double>(end.ru_nvcsw + end.ru_nivcsw - start_.ru_nvcsw - start_.ru_nivcsw) / calls;
    }

private:
    static rusage now() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage;
    }
    rusage start_;
};

// One keep-alive server.
class Server {
public:
    // Connections the servers saw so far (each client port counted once per server).
    static std::size_t accepted() { return accepted_count().load(); }

    explicit Server(bool compress) {
        server_.set_keep_alive_max_count(1u << 30);
        server_.set_keep_alive_timeout(600);
        // The server answers in more than one write; with Nagle's algorithm the second waits for
        // the client's delayed acknowledgement, ~40 ms on every exchange.
        server_.set_tcp_nodelay(true);
        // A kept-alive connection holds a worker: room for every caller's connection.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.Post("/rpc", [this, compress](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard guard(ports_mutex_);
                if (ports_.insert(req.remote_port).second) ++accepted_count();
            }
            if (compress) {
                res.set_content(kReply, "application/json");  // compressed when the client offers it
            } else {
                // A content provider of known length goes out as it is, whatever the offer.
                res.set_content_provider(kReply.size(), "application/json",
                                         [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                             return sink.write(kReply.data() + offset, length);
                                         });
            }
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

Server& server(bool compress) {
    static Server plain(false);
    static Server compressing(true);
    return compress ? compressing : plain;
}

void BM_HttpClientPost(benchmark::State& state) {
    const std::string url = server(state.range(0) != 0).url();
    const std::string body = request_body();
    const platform::HttpClient client;
    if (!client.post_json(url, body)) state.SkipWithError("the local server did not answer");
    const ThreadUsage usage;
    for (auto _ : state) {
        auto response = client.post_json(url, body, std::chrono::milliseconds(30000));
        if (!response || response->status != 200 || response->body != kReply) {
            state.SkipWithError("HttpClient exchange failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    usage.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HttpClientPost)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The service's pattern: many threads at once, each talking to several peers in turn (signature
// service, RPC node, block engines, aggregator). Reports the callers' own CPU per call and how
// many connections the servers accepted: a call that finds no idle connection to its peer pays
// for a new one.
const std::vector<std::unique_ptr<Server>>& peers() {
    static const std::vector<std::unique_ptr<Server>> out = [] {
        std::vector<std::unique_ptr<Server>> made;
        for (int i = 0; i < 8; ++i) made.push_back(std::make_unique<Server>(false));
        return made;
    }();
    return out;
}

// On state.range(0) threads at once, each with its own caller from `make_caller` (a pointer to
// something that takes a peer's URL and says whether the exchange succeeded), each visiting the
// peers in turn.
template <typename MakeCaller>
void many_peers(benchmark::State& state, MakeCaller make_caller) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kCallsPerThread = 400;
    std::atomic<long long> cpu_ns{0};
    std::atomic<int> failures{0};
    const std::size_t accepted_before = Server::accepted();
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                auto caller = make_caller();
                const long long start = thread_cpu_ns();
                for (int i = 0; i < kCallsPerThread; ++i) {
                    const auto& peer = *peers()[static_cast<std::size_t>(t + i) % peers().size()];
                    if (!(*caller)(peer.url())) ++failures;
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

void BM_HttpClientManyPeersManyThreads(benchmark::State& state) {
    const std::string body = request_body();
    const platform::HttpClient client;
    many_peers(state, [&] {
        auto call = [&](const std::string& url) {
            auto response = client.post_json(url, body, std::chrono::milliseconds(30000));
            return response && response->body == kReply;
        };
        return std::make_unique<decltype(call)>(call);
    });
}
BENCHMARK(BM_HttpClientManyPeersManyThreads)->Arg(1)->Arg(16)->Iterations(2)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One reused easy handle with no more options than the exchange needs, keeping a connection to
// every peer; `offer` adds the offer of every encoding libcurl can decode, as the client makes it.
class BareCaller {
public:
    BareCaller(const std::string& body, bool offer) : easy_(curl_easy_init()) {
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, 16L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
        if (offer) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
        if (std::getenv("HTTP_BENCH_VERBOSE")) curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    }
    BareCaller(const BareCaller&) = delete;
    BareCaller& operator=(const BareCaller&) = delete;
    ~BareCaller() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }
    // True when the peer answered 200 with the expected reply.
    bool operator()(const std::string& url) {
        reply_.clear();
        long status = 0;
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        return curl_easy_perform(easy_) == CURLE_OK && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200 && reply_ == kReply;
    }

private:
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

void BM_BareCurlManyPeersManyThreads(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string body = request_body();
    many_peers(state, [&] { return std::make_unique<BareCaller>(body, false); });
}

void bare_post(benchmark::State& state, bool offer) {
    const std::string url = server(state.range(0) != 0).url();
    const std::string body = request_body();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    BareCaller call(body, offer);
    if (!call(url)) state.SkipWithError("the local server did not answer");
    const ThreadUsage usage;
    for (auto _ : state) {
        if (!call(url)) {
            state.SkipWithError("bare libcurl exchange failed");
            break;
        }
    }
    usage.report(state, static_cast<double>(state.iterations()));
}

void BM_BareCurlPost(benchmark::State& state) { bare_post(state, false); }
BENCHMARK(BM_BareCurlPost)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_BareCurlPostOfferingEncodings(benchmark::State& state) { bare_post(state, true); }
BENCHMARK(BM_BareCurlPostOfferingEncodings)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_BareCurlManyPeersManyThreads)->Arg(1)->Arg(16)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
