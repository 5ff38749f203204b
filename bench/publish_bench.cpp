// What one checkpoint publication costs the client, against what the broker exchange itself
// costs: in one run, against one broker, it times
//   - N publications of a typical step span through the service's publisher (a fanout exchange
//     with a queue bound to it, as the checkpoint exchange has in production), and
//   - N bare channel cycles on one open connection of the AMQP client (channel.open, one
//     basic.publish of the same bytes, channel.close awaiting its close-ok),
// alternating one by one so that a change in the machine's load touches both alike; and, apart,
// the encoding of the span as JSON and the making of one span id. Costs are the calling thread's
// CPU time (the process's in parentheses: it adds the pool's keep-alive thread), never wall time.
//
//   build/bench/publish_bench AMQP_URL [PUBLICATIONS=2000] [ROUNDS=10] [ONLY]
//
// ONLY ("publisher" or "bare") runs just that side's loop, for a profiler or strace.
//
// The exchange and queue it declares ("publish_bench.checkpoints", "publish_bench.sink") are
// deleted at the end.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/bytes.hpp"
#include "platform/uuid.hpp"

namespace {

namespace checkpoint = common::shared_structs::checkpoint_event_struct;

constexpr const char* kExchange = "publish_bench.checkpoints";
constexpr const char* kQueue = "publish_bench.sink";

struct CpuClock {
    double thread_us = 0;
    double process_us = 0;

    static CpuClock now() {
        timespec thread{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
        return {static_cast<double>(thread.tv_sec) * 1e6 + static_cast<double>(thread.tv_nsec) / 1e3,
                us(usage.ru_utime) + us(usage.ru_stime)};
    }
    CpuClock operator-(const CpuClock& earlier) const {
        return {thread_us - earlier.thread_us, process_us - earlier.process_us};
    }
    CpuClock& operator+=(const CpuClock& more) {
        thread_us += more.thread_us;
        process_us += more.process_us;
        return *this;
    }
};

template <typename Work>
CpuClock timed(int count, Work&& work) {
    const CpuClock start = CpuClock::now();
    for (int i = 0; i < count; ++i) work();
    return CpuClock::now() - start;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "publish_bench: %s\n", what.c_str());
    std::exit(1);
}

// A step span as the processor emits it: a fresh id, a parent, times, a name and the service's
// seven attributes.
checkpoint::GenericOtelEventPayload typical_span() {
    checkpoint::MinimalIntentEngineEventAttributes attributes;
    attributes.request_account_address = "7Xr3kQnB9h2sV4fLmW8pT6yZcR1dE5gJ3uN2aK9bHqY";
    attributes.intent = checkpoint::EventIntent::Withdrawal;
    attributes.done_by = std::string(checkpoint::display(checkpoint::MicroserviceName::QuillonService));
    attributes.employee_id = 2;
    attributes.halvora_tx_hash =
        "5VfYkz8sGc1nXw3qP7rJ2mT9hL4bD6eA8uK1oZ3yR5tN7cW2xQ9pM4jH6gF1sE8dB3aV7kU2iO5lY9nC4wX6zT1";
    attributes.external_chain_id = 900;

    checkpoint::GenericOtelEventPayload span;
    span.span_id = platform::uuid_v4();
    span.parent_span_id = platform::uuid_v4();
    span.started_at_ms = 1765000000123;
    span.ended_at_ms = 1765000000456;
    span.name = std::string(checkpoint::display(checkpoint::EventName::CraftWithdrawalTransaction));
    span.attributes = checkpoint::to_json(attributes);
    return span;
}

// One connection of the AMQP client, logged in, for the bare cycles.
class BareConnection {
public:
    explicit BareConnection(const std::string& url) {
        std::vector<char> buffer(url.begin(), url.end());
        buffer.push_back('\0');
        amqp_connection_info info;
        if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) die("the URL is not an amqp URL");
        state_ = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(state_);
        if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
            die("could not connect");
        }
        if (amqp_login(state_, info.vhost, 0, 131072, 60, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
                .reply_type != AMQP_RESPONSE_NORMAL) {
            die("could not log in");
        }
    }
    ~BareConnection() {
        amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(state_);
    }

    void cycle(platform::ByteView body) {
        amqp_channel_open(state_, 1);
        check("channel.open");
        if (amqp_basic_publish(state_, 1, amqp_cstring_bytes(kExchange), amqp_empty_bytes, 1, 0, nullptr,
                               {body.size(), const_cast<std::uint8_t*>(body.data())}) != AMQP_STATUS_OK) {
            die("basic.publish failed");
        }
        amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
        check("channel.close");
        amqp_maybe_release_buffers(state_);
    }

    // Leaves the broker as found.
    void remove_declarations() {
        amqp_channel_open(state_, 1);
        check("channel.open");
        amqp_queue_delete(state_, 1, amqp_cstring_bytes(kQueue), 0, 0);
        check("queue.delete");
        amqp_exchange_delete(state_, 1, amqp_cstring_bytes(kExchange), 0);
        check("exchange.delete");
        amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
    }

private:
    void check(const char* what) {
        if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL) die(std::string(what) + " failed");
    }

    amqp_connection_state_t state_;
};

// The thread CPU time of `work` run once on each of `count` fresh threads: the service makes its
// span ids on the threads of its deliveries, so an id's cost there includes whatever per-thread
// state the random source sets up on first use.
template <typename Work>
CpuClock on_fresh_threads(int count, Work&& work) {
    CpuClock total;
    for (int i = 0; i < count; ++i) {
        std::thread([&] {
            const CpuClock start = CpuClock::now();
            work();
            total += CpuClock::now() - start;
        }).join();
    }
    return total;
}

void print(const char* what, const CpuClock& total, int count) {
    std::printf("%-44s %9.2f us/op thread CPU (%9.2f us/op process)\n", what, total.thread_us / count,
                total.process_us / count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: publish_bench AMQP_URL [PUBLICATIONS] [ROUNDS]");
    const std::string url = argv[1];
    const int publications = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
    if (publications <= 0 || rounds <= 0 || publications % rounds != 0) die("PUBLICATIONS must be a multiple of ROUNDS");
    const int per_round = publications / rounds;
    const std::string only = argc > 4 ? argv[4] : "";
    const bool run_publisher = only.empty() || only == "publisher";
    const bool run_bare = only.empty() || only == "bare";

    auto publisher =
        common::clients::AmqpPublisher::create(url, kExchange, common::amqp::ExchangeKind::fanout(), {});
    if (!publisher) die(publisher.error().message);
    auto sink = common::amqp::AmqpConnection::create(url, kExchange, kQueue);
    if (!sink || !sink->create_queue({}) || !sink->bind_queue("", {})) die("could not bind the sink queue");

    const checkpoint::GenericOtelEventPayload span = typical_span();
    const std::string body = checkpoint::write_json(span);
    BareConnection bare(url);
    // Warm both paths: the pool's first connection and the client's buffers.
    for (int i = 0; i < 50; ++i) {
        if (!publisher->publish_message(std::nullopt, platform::as_bytes(body))) die("publication failed");
        bare.cycle(platform::as_bytes(body));
    }

    // Publications and bare cycles alternate one by one, so that both meet the same load.
    CpuClock through_publisher, bare_cycles, encoding, span_ids;
    std::size_t sink_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < per_round; ++i) {
            if (run_publisher) {
                through_publisher += timed(1, [&] {
                    if (!publisher->publish_message(std::nullopt, platform::as_bytes(body))) die("publication failed");
                });
            }
            if (run_bare) bare_cycles += timed(1, [&] { bare.cycle(platform::as_bytes(body)); });
        }
        encoding += timed(per_round, [&] { sink_bytes += checkpoint::write_json(span).size(); });
        span_ids += timed(per_round, [&] { sink_bytes += platform::uuid_v4().size(); });
    }

    constexpr int kIdsPerThread = 3;
    const int threads = only.empty() ? std::max(1, publications / 10) : 0;
    const CpuClock fresh_ids = on_fresh_threads(threads, [&] {
        for (int i = 0; i < kIdsPerThread; ++i) sink_bytes += platform::uuid_v4().size();
    });

    std::printf("%d publications of a %zu-byte span, %d rounds\n", publications, body.size(), rounds);
    print("publication through the service's publisher", through_publisher, publications);
    print("bare channel cycle (open, publish, close)", bare_cycles, publications);
    std::printf("%-44s %9.2f\n", "publisher / bare (thread CPU)", through_publisher.thread_us / bare_cycles.thread_us);
    print("span encoded as JSON", encoding, publications);
    print("span id made", span_ids, publications);
    if (threads > 0) {
        std::printf("%-44s %9.2f us/id thread CPU (%d threads, %d ids each)\n", "span id made on a fresh thread",
                    fresh_ids.thread_us / (threads * kIdsPerThread), threads, kIdsPerThread);
    }
    if (sink_bytes == 0) die("nothing encoded");

    bare.remove_declarations();
    return 0;
}
