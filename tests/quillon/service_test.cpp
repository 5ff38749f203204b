// The quillon binary as it runs in production: its settings in the environment, the test broker,
// every outside service played by the fake network. What it does is read off the broker's queues,
// the fake's records, its exit status and its standard streams.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/quillon/service_rig.hpp"

namespace {

using namespace service_rig;

// ---- start-up -----------------------------------------------------------------------------------

struct FatalCase {
    std::string name;
    std::function<void(ServiceRig&, Env&)> arrange;
    std::string stderr_start;  // the whole text when `exact`
    bool exact;
    int status;
};

TEST(QuillonService, StartUpFailuresEndTheProcessWithTheirTextAndNothingElse) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    // Empty lookup-table, block-engine and transaction-node lists are refused with the other
    // settings that cannot work, before anything starts (QuillonCli tests).
    const std::vector<FatalCase> cases = {
        {"broker unreachable",
         [](ServiceRig&, Env& env) {
             env["INTENT_EXECUTION_AMQP_URL"] =
                 "amqp://quillon:unreachable-secret@127.0.0.1:" + std::to_string(broker_tools::closed_port()) + "/%2f";
         },
         "[AmqpPublisherClient] Failed to declare exchange: could not connect to 127.0.0.1:", false, 101},
        {"intake exchange of another kind",
         [](ServiceRig& rig, Env&) { rig.probe().declare_exchange(rig.intake_exchange, "fanout"); },
         "[AmqpConsumerClient] Failed to declare exchange: the broker closed the channel: 406 PRECONDITION_FAILED",
         false, 101},
        {"intake queue with other arguments",
         [](ServiceRig& rig, Env&) {
             auto queue = common::amqp::AmqpConnection::create(rig.url(), std::nullopt, rig.intake_queue);
             ASSERT_TRUE(queue->create_queue({{"x-max-length", std::int64_t{5}}}));
         },
         "[AmqpConsumerClient] Failed to create consumer queue: the broker closed the channel: 406 "
         "PRECONDITION_FAILED - inequivalent arg 'x-max-length'",
         false, 101},
        {"completion exchange of another kind",
         [](ServiceRig& rig, Env&) { rig.probe().declare_exchange(rig.completion_exchange, "fanout"); },
         "[AmqpPublisherClient] Failed to declare exchange: the broker closed the channel: 406 PRECONDITION_FAILED",
         false, 101},
        {"consumption refused",
         [](ServiceRig& rig, Env&) {
             auto consumer = quillon::create_intake_consumer(rig.url(), rig.intake_exchange, rig.intake_queue);
             ASSERT_TRUE(consumer) << consumer.error().message;
             rig.probe().consume_exclusively(rig.intake_queue);
         },
         "Error: the broker closed the channel: 403 ACCESS_REFUSED", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig(url);
        Env env = rig.env();
        c.arrange(rig, env);
        const auto run = test_support::run_process(QUILLON_BINARY, {}, env, 60s);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, c.status);
        if (c.exact) {
            EXPECT_EQ(run.err, c.stderr_start);
        } else {
            EXPECT_TRUE(run.err.starts_with(c.stderr_start)) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        }
        EXPECT_EQ(run.out, "") << "nothing is logged for a start-up failure";
        expect_no_secret(rig.secrets(env), run.out, run.err);
        if (c.name == "completion exchange of another kind") {
            EXPECT_FALSE(exists("list_exchanges", rig.intake_exchange)) << "start-up stops at its first failure";
            EXPECT_FALSE(exists("list_queues", rig.intake_queue));
        }
    }
}

// A socket listening on 127.0.0.1 that nobody is expected to reach: whether anything connected
// is read off its backlog without accepting.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    bool reached() const {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A keypair that cannot sign stops the start before anything is reached: no broker connection,
// no call to any outside service, status 2 at once.
TEST(QuillonService, ABadKeypairEndsTheStartBeforeAnyConnection) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    SilentListener broker;
    Env env = rig.env();
    const std::string keypair = env.at("SOLANA_KEEPER_KEYPAIR");
    env["SOLANA_KEEPER_KEYPAIR"] = keypair.substr(0, keypair.size() - 1);
    env["INTENT_EXECUTION_AMQP_URL"] = "amqp://quillon:silent-secret@127.0.0.1:" + std::to_string(broker.port()) + "/%2f";
    // The fastest of three starts: a busy machine may hold one up, while a start that waited for
    // anything (a connection, the tip accounts' first answer) would never take less than a second.
    std::chrono::steady_clock::duration fastest = 1h;
    for (int run = 0; run < 3; ++run) {
        const auto started = std::chrono::steady_clock::now();
        test_support::RunningProcess process(QUILLON_BINARY, {}, RunningService::with_log(env, true));
        const auto status = process.wait_for_exit(10s);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 2);
        EXPECT_TRUE(process.err().starts_with("error: SOLANA_KEEPER_KEYPAIR: Failed to decode keypair due to: "))
            << process.err();
        EXPECT_EQ(process.err().find('\n'), process.err().size() - 1) << "one line: " << process.err();
        EXPECT_EQ(process.out(), "") << "nothing was started, so nothing is logged";
        expect_no_secret({keypair.substr(0, keypair.size() - 1), "silent-secret"}, process.out(), process.err());
        if (fastest < 1s) break;
    }
    EXPECT_LT(fastest, 1s) << "nothing is waited for";
    EXPECT_FALSE(broker.reached()) << "the broker was connected to";
    EXPECT_TRUE(rig.network.calls().empty()) << "an outside service was called";
}

// ---- running --------------------------------------------------------------------------------------

TEST(QuillonService, UndecodableBodiesAreAcknowledgedAndLoggedAndNothingIsPublished) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    RunningService service(rig.env());
    ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
    const std::string completions = rig.observe(rig.completion_exchange, "900");
    const std::string checkpoints = rig.observe(rig.checkpoint_exchange, "");

    const std::vector<std::string> bodies = {"", "not json", R"({"type":"Bridge","request_account_data":[1],)"
                                                             R"("request_account_address":"A","absolute_start_time_ms":1})"};
    for (const auto& body : bodies) rig.publish_request(body);
    EXPECT_TRUE(service.process.wait_for_output(
        "Failed to deserialize TransactionExecutionRequest struct from amqp payload due to: ", 60s, bodies.size()))
        << service.process.out();

    const QueueCounts counts = queue_counts(rig.intake_queue);
    EXPECT_EQ(counts.ready, 0u);
    EXPECT_EQ(counts.unacknowledged, 0u) << "each undecodable body is acknowledged";
    EXPECT_EQ(rig.probe().message_count(completions), 0u);
    EXPECT_EQ(rig.probe().message_count(checkpoints), 0u) << "no checkpoint event for an undecodable body";
    EXPECT_TRUE(rig.network.signature_service().calls().empty());
    expect_no_secret(rig.secrets(rig.env()), service.process.out(), service.process.err());
}

// Lets calls through one at a time when the test says so; the others wait at it (for a minute at
// most, so that a test that ended early never leaves a call waiting for ever).
class CallGate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return allowed_ > 0 || open_; });
        if (allowed_ > 0) --allowed_;
    }
    void allow_one() {
        std::lock_guard lock(mutex_);
        ++allowed_;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int allowed_ = 0;
    bool open_ = false;
};

TEST(QuillonService, RetriableFailureRepublishesTheRewrittenRequestAndAFailedRepublishLosesNothing) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    // Each delivery of the request asks the signature service once, and the answer waits until the
    // test lets it through: a retried request would otherwise go round the queue again and again,
    // so that at any moment a copy could be republished while its predecessor is not yet
    // acknowledged.
    CallGate gate;
    ServiceRig rig(url);
    struct OpenAtEnd {
        CallGate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{gate};  // before the fake network stops, which waits for its calls
    const std::string address = request_address(1);
    // A signature reply without its merkle proof may be a passing fault of the service: retried.
    auto reply = fakes::signature_reply(kChainEpoch);
    reply["merkle_proof"] = nullptr;
    rig.network.set_signature_reply(address, "Withdrawal", reply);
    rig.network.signature_service().set_standing("*", Act::decided_by([&gate](const fakes::Call&) {
        gate.pass();
        return Act::own_answer();
    }));
    gate.allow_one();
    RunningService service(rig.env());
    ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
    const std::string intake_copies = rig.observe(rig.intake_exchange, "900");
    const std::string checkpoints = rig.observe(rig.checkpoint_exchange, "");

    const std::string original = withdrawal_body(address, R"("surplus":{"kept":false})");
    rig.publish_request(original);
    ASSERT_TRUE(service.process.wait_for_output(
        "Successfully republished intent execution payload to the back of the queue", 60s))
        << service.process.out();

    const std::string failure =
        "Failed to process intent execution message from queue due to: Merkle proof not found";
    EXPECT_TRUE(service.process.wait_for_output("error_message=" + failure, 30s)) << service.process.out();
    // The line names its request between its level and its words.
    std::istringstream out_lines(service.process.out());
    bool named = false;
    for (std::string line; std::getline(out_lines, line);) {
        const auto at = line.find("] error_message=" + failure);
        if (at == std::string::npos) continue;
        named |= line.find(" error [request=" + address + " kind=withdrawal job=") != std::string::npos &&
                 line.find(" job=") < at;
    }
    EXPECT_TRUE(named) << service.process.out();
    auto first = rig.probe().get_waiting(intake_copies);
    auto republished = rig.probe().get_waiting(intake_copies);
    ASSERT_TRUE(first && republished);
    EXPECT_EQ(first->body, original);
    const auto parsed = common::transaction_execution_struct::read_transaction_execution_request(original);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(republished->body, common::transaction_execution_struct::write_json(*parsed));
    EXPECT_EQ(republished->body.find("surplus"), std::string::npos);
    EXPECT_EQ(republished->exchange, rig.intake_exchange);
    EXPECT_EQ(republished->routing_key, "900");
    EXPECT_EQ(republished->delivery_mode, 2) << "a republished request survives a broker restart";
    EXPECT_FALSE(republished->content_type || republished->message_id);

    // Each failed delivery reports its steps and then its job span with the failure, under the
    // request's root; the trace stays open.
    const auto first_job = checkpoint_spans_until_job(rig.probe(), checkpoints, "Execute withdrawal on external chain");
    ASSERT_FALSE(first_job.empty());
    const auto& span = first_job.back();
    EXPECT_EQ(span["parent_span_id"], address + "withdrawal");
    EXPECT_EQ(span["error"], failure);
    EXPECT_EQ(span["is_trace_terminating"], false);
    ASSERT_GE(first_job.size(), 2u);
    for (std::size_t i = 0; i + 1 < first_job.size(); ++i) {
        EXPECT_EQ(first_job[i]["parent_span_id"], span["span_id"]) << first_job[i]["name"];
    }

    // With the intake exchange gone the republish cannot be confirmed: the delivery goes back to
    // the queue instead of being acknowledged. The second delivery waits at the gate meanwhile
    // (well within the signature client's 10 s: the steps between take no time to speak of).
    ASSERT_TRUE(rig.network.signature_service().wait_for_calls("*", 2, 60s)) << service.process.out();
    rig.probe().delete_exchange(rig.intake_exchange);
    gate.allow_one();
    EXPECT_TRUE(service.process.wait_for_output(
        "Failed to publish intent execution payload back to the end of the queue due to: [AmqpPublisherClient] "
        "Failed to publish message to amqp due to: ",
        60s))
        << service.process.out();
    service.process.kill_now();
    EXPECT_EQ(rig.probe().message_count_reaching(rig.intake_queue, 1), 1u) << "the request is still in the queue";
    const auto left = rig.probe().get_waiting(rig.intake_queue);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->body, republished->body);
}

// Providers put API keys in URL paths: with a key in the path of every URL setting and each
// endpoint failing as the service uses it (the connection dropped, so the failure text names the
// URL), the key reaches no line of either stream and no message the service publishes. The texts
// show each URL's origin and the path the service appended.
TEST(QuillonService, KeysInTheSettingsUrlPathsReachNoOutputAndNoBrokerMessage) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    const std::string key = "provider-path-key-5d1c07e9a4";
    fakes::FakeNetworkOptions options;
    options.path_key = key;
    ServiceRig rig(url, options);
    rig.network.jito().script("getTipAccounts", Act::drop_connection());  // served on the second try
    rig.network.rpc().set_standing("getLatestBlockhash", Act::drop_connection());
    rig.network.tip_floor().set_standing("/jito-floor", Act::drop_connection());
    rig.network.signature_service().set_standing("/intent-signature", Act::drop_connection());
    const std::string closed = "http://127.0.0.1:" + std::to_string(broker_tools::closed_port());
    Env env = rig.env();
    env["HEARTBEAT_URL"] = closed + "/" + key + "/beat";
    env["TX_RPCS"] = closed + "/" + key;
    for (const char* name : {"SOLANA_RPC_URL", "JITO_RPCS", "TRELK_WORKER_URL", "BLS_SIGNATURE_SERVER_BASE_URL",
                             "SOLANA_QUOTE_URL", "HEARTBEAT_URL", "TX_RPCS"}) {
        ASSERT_NE(env.at(name).find("/" + key), std::string::npos) << name;
    }
    RunningService service(env);
    ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
    const std::string intake_copies = rig.observe(rig.intake_exchange, "900");
    const std::string checkpoints = rig.observe(rig.checkpoint_exchange, "");
    rig.publish_request(withdrawal_body(request_address(1)));

    // An endpoint's URL without the key: its origin.
    const auto origin = [&](fakes::FakeEndpoint& endpoint) {
        const std::string whole = endpoint.url();
        EXPECT_TRUE(whole.ends_with("/" + key));
        return whole.substr(0, whole.size() - key.size() - 1);
    };
    const std::vector<std::string> failures = {
        "Starting heartbeat to: " + closed,
        "Heartbeat failed due to: GET " + closed + " failed due to: ",
        "POST " + origin(rig.network.jito()) + "/api/v1/getTipAccounts failed due to: ",
        "Failed to get solana latest blockhash due to: POST " + origin(rig.network.rpc()) + " failed due to: ",
        "Failed to fetch jito floor: GET " + origin(rig.network.tip_floor()) + "/jito-floor failed due to: ",
        "GET " + origin(rig.network.signature_service()) + "/intent-signature failed due to: ",
        // The signature service did not answer: the request goes back to the queue, and its
        // checkpoint events are published.
        "Successfully republished intent execution payload to the back of the queue",
    };
    for (const auto& text : failures) {
        EXPECT_TRUE(service.process.wait_for_output(text, 30s)) << text << "\n" << service.process.out();
    }
    service.process.kill_now();

    const std::string& out = service.process.out();
    const std::string& err = service.process.err();
    EXPECT_EQ(out.find(key), std::string::npos) << "the key on standard output";
    EXPECT_EQ(err.find(key), std::string::npos) << "the key on standard error";
    std::size_t messages = 0;
    bool failure_reported = false;
    for (const auto& queue : {checkpoints, intake_copies}) {
        while (auto message = rig.probe().get(queue)) {
            ++messages;
            EXPECT_EQ(message->body.find(key), std::string::npos) << message->body;
            failure_reported |= message->body.find("/intent-signature failed due to: ") != std::string::npos;
        }
    }
    EXPECT_GE(messages, 3u);
    EXPECT_TRUE(failure_reported) << "a checkpoint event carries the signature service's failure";
    expect_no_secret(rig.secrets(env), out, err);
}

// Peak resident memory of a process, in bytes (VmHWM).
std::size_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

// A burst of bodies far over the 1 MiB request cap is read and dropped unheld: the service's peak
// memory grows by less than one such body, each is logged and acknowledged, and the request after
// them lands.
TEST(QuillonService, ABurstOfBodiesOverTheCapHoldsNoMemoryAndTheNextRequestLands) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    constexpr std::size_t kBodies = 8;
    constexpr std::size_t kBodySize = 16u << 20;
    ServiceRig rig(url);
    const std::string address = request_address(8);
    rig.network.set_signature_reply(address, "Withdrawal", fakes::signature_reply(kChainEpoch));
    RunningService service(rig.env());
    ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
    const std::size_t idle = peak_resident_bytes(service.process.pid());

    const std::string huge(kBodySize, '{');
    for (std::size_t i = 0; i < kBodies; ++i) rig.publish_request(huge);
    rig.publish_request(withdrawal_body(address));
    const std::string refused = "Failed to deserialize TransactionExecutionRequest struct from amqp payload due to: "
                                "message body of 16777216 bytes is larger than the 1048576 bytes a request may have";
    ASSERT_TRUE(service.process.wait_for_output(refused, 60s, kBodies)) << service.process.out();
    ASSERT_TRUE(service.process.wait_for_output("Successfully ACK message from intent execution queue", 60s))
        << service.process.out();
    EXPECT_EQ(rig.network.landed_bundles().size(), 1u);
    const std::size_t peak = peak_resident_bytes(service.process.pid());
    // Holding one body alone, copied once, would take 32 MiB.
    EXPECT_LT(peak - std::min(peak, idle), kBodySize / 2) << "idle " << idle << ", peak " << peak;
    const QueueCounts counts = queue_counts(rig.intake_queue);
    EXPECT_EQ(counts.ready + counts.unacknowledged, 0u) << "every body was acknowledged";
}

TEST(QuillonService, AtMostFiftyRequestsAreInProgressAtOnce) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    queue_held_withdrawals(rig, 60);
    RunningService service(rig.env(), /*info_log=*/false);

    ASSERT_TRUE(rig.network.rpc().wait_for_calls("simulateTransaction", 50, 60s)) << service.process.out();
    // No request in progress can finish, so the broker's counts are final: fifty delivered and
    // unacknowledged, ten waiting. A service that let a delivery go before its end would have
    // been given more of them.
    const QueueCounts counts = queue_counts(rig.intake_queue);
    EXPECT_EQ(counts.unacknowledged, 50u);
    EXPECT_EQ(counts.ready, 10u);
    EXPECT_EQ(rig.network.rpc().calls("simulateTransaction").size(), 50u);
    EXPECT_EQ(service.process.out(), "") << "no request ended, so nothing was logged";
}

TEST(QuillonService, BrokerClosingTheConnectionEndsTheProcessWithStatusOneAndLosesNothing) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    broker_tools::TestUser user(url);
    queue_held_withdrawals(rig, 5);
    const Env env = rig.env(user.url());
    RunningService service(env, /*info_log=*/false);
    ASSERT_TRUE(rig.network.rpc().wait_for_calls("simulateTransaction", 5, 60s)) << service.process.out();

    user.close_connections();
    // Counted from the moment the connections are gone (the command itself may take seconds on a
    // busy machine). The process notices at once; the bound is loose, since what matters is that
    // it ends by itself, long before its held calls could end with their 30 s limit.
    const auto status = service.process.wait_for_exit(20s);
    ASSERT_TRUE(status) << "the process must end by itself";
    EXPECT_EQ(*status, 1);
    const std::string err = service.process.err();
    EXPECT_TRUE(err.starts_with("Error: intake delivery stream ended: ")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    const std::string out = service.process.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one ERROR line: " << out;
    EXPECT_NE(out.find(" error Failed to consume message from intent execution queue due to: "), std::string::npos)
        << out;
    EXPECT_EQ(rig.probe().message_count_reaching(rig.intake_queue, 5), 5u)
        << "the deliveries in progress return to the queue";
    expect_no_secret(rig.secrets(env), out, err);
}

// ---- stopping -------------------------------------------------------------------------------------

// `count` withdrawals the service holds in flight: each waits at the gate in its first
// simulation, which the test opens. The service is consuming when this returns.
struct HeldWithdrawals {
    HeldWithdrawals(ServiceRig& rig, int count, Env env) : rig(rig), count(count) {
        // The gate is the fake's as much as the test's: a call let through may still be leaving
        // it when the test is done.
        rig.network.rpc().set_standing("simulateTransaction", Act::decided_by([gate = gate](const fakes::Call&) {
            gate->pass();
            return Act::own_answer();
        }));
        service.emplace(std::move(env));
        EXPECT_TRUE(service->consuming()) << service->process.out() << service->process.err();
        for (int i = 0; i < count; ++i) {
            const std::string address = request_address(20 + i);
            rig.network.set_signature_reply(address, "Withdrawal", fakes::signature_reply(kChainEpoch));
            rig.publish_request(withdrawal_body(address));
        }
        EXPECT_TRUE(rig.network.rpc().wait_for_calls("simulateTransaction", count, 60s)) << service->process.out();
    }
    ~HeldWithdrawals() { gate->open(); }

    void stop(int signal_number = SIGTERM) { ASSERT_EQ(::kill(service->process.pid(), signal_number), 0); }

    ServiceRig& rig;
    const int count;
    std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
    std::optional<RunningService> service;
};

// A deploy stops the service with SIGTERM: it takes no more deliveries, the requests in flight
// run to their end and are acknowledged, and it exits 0; nothing comes back to the queue.
TEST(QuillonService, SigtermDrainsTheRequestsInFlightAndExitsZero) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    HeldWithdrawals held(rig, 3, rig.env());
    const std::string completions = rig.observe(rig.completion_exchange, "900");
    const std::string checkpoints = rig.observe(rig.checkpoint_exchange, "");
    held.stop();
    ASSERT_TRUE(held.service->process.wait_for_output("Stop requested: no more deliveries are taken", 60s))
        << held.service->process.out();
    EXPECT_FALSE(held.service->process.wait_for_exit(200ms)) << "it ended with requests in flight";
    // A request published now stays in the queue for another instance.
    const std::string late = request_address(40);
    rig.network.set_signature_reply(late, "Withdrawal", fakes::signature_reply(kChainEpoch));
    rig.publish_request(withdrawal_body(late));

    held.gate->open();
    const auto status = held.service->process.wait_for_exit(60s);
    ASSERT_TRUE(status) << held.service->process.out();
    EXPECT_EQ(*status, 0) << held.service->process.out() << held.service->process.err();
    const std::string out = held.service->process.out();
    std::size_t acks = 0;
    for (auto at = out.find("Successfully ACK message from intent execution queue"); at != std::string::npos;
         at = out.find("Successfully ACK message from intent execution queue", at + 1)) {
        ++acks;
    }
    EXPECT_EQ(acks, 3u) << out;
    EXPECT_NE(out.find("Stopped: every request in flight was settled"), std::string::npos) << out;
    EXPECT_EQ(rig.network.landed_bundles().size(), 3u);
    EXPECT_EQ(rig.probe().message_count_reaching(completions, 3), 3u);
    // None of the three is delivered again: only the late request waits in the queue.
    EXPECT_EQ(rig.probe().message_count_reaching(rig.intake_queue, 1), 1u);
    const auto left = rig.probe().get_waiting(rig.intake_queue);
    ASSERT_TRUE(left);
    EXPECT_NE(left->body.find(late), std::string::npos);
    EXPECT_EQ(rig.network.signature_service().calls().size(), 3u) << "each request was carried out once";
    // The job spans the requests closed on their way out were published before the process ended.
    std::size_t closed_jobs = 0;
    while (closed_jobs < 3) {
        const auto message = rig.probe().get_waiting(checkpoints);
        if (!message) break;
        const auto span = nlohmann::json::parse(message->body);
        if (span["name"] == "Execute withdrawal on external chain" && span["ended_at_ms"] != 0) ++closed_jobs;
    }
    EXPECT_EQ(closed_jobs, 3u);
    EXPECT_EQ(held.service->process.err(), "");
    expect_no_secret(rig.secrets(rig.env()), out, held.service->process.err());
}

// A request held longer than the grace: the process ends with the grace's status and the
// request goes back to the queue, where the next instance carries it out.
TEST(QuillonService, AGraceThatRunsOutEndsWithItsStatusAndTheRequestIsDeliveredAgain) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    Env env = rig.env();
    env["SHUTDOWN_GRACE_MS"] = "1500";
    {
        HeldWithdrawals held(rig, 1, env);
        held.stop();
        const auto status = held.service->process.wait_for_exit(60s);
        ASSERT_TRUE(status) << held.service->process.out();
        EXPECT_EQ(*status, 3);
        EXPECT_NE(held.service->process.out().find(
                      "Stopping: 1 requests still in flight after the 1500 ms grace; their deliveries go back to the "
                      "queue"),
                  std::string::npos)
            << held.service->process.out();
        EXPECT_EQ(rig.probe().message_count_reaching(rig.intake_queue, 1), 1u) << "the request is back in the queue";
    }
    rig.network.rpc().set_standing("simulateTransaction", Act::own_answer());
    RunningService next(rig.env());
    ASSERT_TRUE(next.process.wait_for_output("Successfully ACK message from intent execution queue", 60s))
        << next.process.out();
    EXPECT_EQ(rig.network.landed_bundles().size(), 1u);
    const QueueCounts counts = queue_counts(rig.intake_queue);
    EXPECT_EQ(counts.ready + counts.unacknowledged, 0u);
}

// A second signal does not wait for the drain: the process ends by it at once, and what was in
// flight returns to the queue.
TEST(QuillonService, ASecondSignalEndsTheProcessAtOnce) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    HeldWithdrawals held(rig, 2, rig.env());
    held.stop(SIGINT);
    ASSERT_TRUE(held.service->process.wait_for_output("Stop requested: no more deliveries are taken", 60s))
        << held.service->process.out();
    held.stop(SIGTERM);
    const auto status = held.service->process.wait_for_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_EQ(rig.probe().message_count_reaching(rig.intake_queue, 2), 2u);
    EXPECT_TRUE(rig.network.landed_bundles().empty());
}

TEST(QuillonService, AWithdrawalIsExecutedAcknowledgedAndTraced) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    const std::string address = request_address(7);
    rig.network.set_signature_reply(address, "Withdrawal", fakes::signature_reply(kChainEpoch));
    RunningService service(rig.env());
    ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
    const std::string completions = rig.observe(rig.completion_exchange, "900");
    const std::string checkpoints = rig.observe(rig.checkpoint_exchange, "");

    rig.publish_request(withdrawal_body(address));
    ASSERT_TRUE(service.process.wait_for_output("Successfully ACK message from intent execution queue", 60s))
        << service.process.out();

    ASSERT_EQ(rig.network.landed_bundles().size(), 1u);
    auto completion = rig.probe().get_waiting(completions);
    ASSERT_TRUE(completion);
    const auto poller_message = nlohmann::json::parse(completion->body);
    const std::string signature = poller_message["transaction_hash"];
    EXPECT_TRUE(rig.network.landed(signature));
    EXPECT_EQ(poller_message["type"], "Withdrawal");
    EXPECT_EQ(poller_message["request_account_address"], address);

    // The trace: steps under the job, the job under the request's root, the signature on the job.
    const auto spans = checkpoint_spans_until_job(rig.probe(), checkpoints, "Execute withdrawal on external chain");
    ASSERT_GE(spans.size(), 2u);
    const auto& job = spans.back();
    EXPECT_EQ(job["parent_span_id"], address + "withdrawal");
    EXPECT_TRUE(job["error"].is_null());
    EXPECT_EQ(job["is_trace_terminating"], false);
    EXPECT_EQ(job["attributes"]["external_chain_tx_hash"], signature);
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        EXPECT_EQ(spans[i]["parent_span_id"], job["span_id"]) << spans[i]["name"];
        EXPECT_TRUE(spans[i]["error"].is_null()) << spans[i]["name"];
    }

    const QueueCounts counts = queue_counts(rig.intake_queue);
    EXPECT_EQ(counts.ready + counts.unacknowledged, 0u) << "the request was acknowledged";
    expect_no_secret(rig.secrets(rig.env()), service.process.out(), service.process.err());
}

}  // namespace
