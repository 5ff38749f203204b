// The floor of a request: the client-side CPU of the bare exchanges a request cannot do without,
// measured with the libraries themselves and nothing of the service around them. A load run's
// CPU per request is compared with these figures times the exchanges the fake network counted.
//
//   HTTP:   one libcurl HTTP/1.1 POST of ~1 KB JSON on a kept-alive connection (handle reused),
//           against an in-process server on 127.0.0.1 (its threads' CPU is not the client's);
//   broker: one rabbitmq-c channel open + publish of ~1 KB + channel close on an open
//           connection, to the broker at QUILLON_BENCH_AMQP_URL (skipped without it);
//   sign:   one libsodium Ed25519 signature of a ~700-byte message.
//
// Read the cpu_time of each: the benchmark thread's own CPU time per operation.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fakes/fake_http_server.hpp"

namespace {

constexpr std::size_t kBodyBytes = 1000;
constexpr std::size_t kMessageBytes = 700;

// ~1 KB of JSON-RPC, the shape of the service's own calls.
std::string json_body() {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"simulateBundle","params":[")";
    body.append(kBodyBytes - body.size() - 4, 'A');
    body += R"("]})";
    return body;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_FloorHttpPost(benchmark::State& state) {
    fakes::FakeHttpServer server(4);
    server.set_recording(false);
    server.set_default("POST", "/", fakes::FakeReply::json(
                                        R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":null},"id":1})"));
    const std::string url = server.url() + "/";
    const std::string body = json_body();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    CURL* curl = handle.get();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);

    // The first exchange opens the connection every later one reuses.
    if (curl_easy_perform(curl) != CURLE_OK) {
        state.SkipWithError("the local server did not answer");
    } else {
        for (auto _ : state) {
            if (curl_easy_perform(curl) != CURLE_OK) {
                state.SkipWithError("an exchange failed");
                break;
            }
        }
    }
    curl_slist_free_all(headers);
}
BENCHMARK(BM_FloorHttpPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

bool ok(amqp_rpc_reply_t reply) { return reply.reply_type == AMQP_RESPONSE_NORMAL; }

void BM_FloorChannelCycle(benchmark::State& state) {
    const char* configured = std::getenv("QUILLON_BENCH_AMQP_URL");
    if (configured == nullptr || *configured == '\0') {
        state.SkipWithError("QUILLON_BENCH_AMQP_URL is not set");
        return;
    }
    std::string url = configured;  // amqp_parse_url writes into its argument
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    const bool open = amqp_parse_url(url.data(), &info) == AMQP_STATUS_OK && socket != nullptr &&
                      amqp_socket_open(socket, info.host, info.port) == AMQP_STATUS_OK &&
                      ok(amqp_login(conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password));
    const std::string payload = json_body();
    const amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    constexpr amqp_channel_t kChannel = 1;

    if (!open) state.SkipWithError("the broker did not accept the connection");
    for (auto _ : state) {
        if (!open) break;
        amqp_channel_open(conn, kChannel);
        // The default exchange drops a message for a queue nobody declared: the broker's side
        // stays as idle as it can.
        const bool cycled =
            ok(amqp_get_rpc_reply(conn)) &&
            amqp_basic_publish(conn, kChannel, amqp_cstring_bytes(""), amqp_cstring_bytes("quillon-floor-nowhere"), 0,
                               0, &properties, body) == AMQP_STATUS_OK &&
            ok(amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS));
        if (!cycled) {
            state.SkipWithError("a channel cycle failed");
            break;
        }
    }
    if (open) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}
BENCHMARK(BM_FloorChannelCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FloorSignature(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium did not start");
        return;
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    std::string message(kMessageBytes, '\x5a');
    unsigned char signature[crypto_sign_BYTES];
    for (auto _ : state) {
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key);
        benchmark::DoNotOptimize(signature);
        message[0] = static_cast<char>(signature[0]);  // a new message each time, as in use
    }
}
BENCHMARK(BM_FloorSignature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
