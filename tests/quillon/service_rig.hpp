#pragma once

// The quillon binary run by a test: settings pointing it at the test broker and the fake network,
// the broker names of one run, and ways to feed it requests and read what it did.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/transaction_execution_struct.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "quillon/intake_consumer.hpp"
#include "solana/keypair.hpp"
#include "solana/programs.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/broker.hpp"
#include "fakes/fake_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/running_process.hpp"

#ifndef QUILLON_BINARY
#error "QUILLON_BINARY must name the quillon executable"
#endif

namespace service_rig {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using fakes::Act;
using fakes::FakeNetwork;
using fakes::Service;

inline constexpr std::uint64_t kChainEpoch = 12;
inline constexpr std::string_view kConsuming = "Starting to consume from intent execution queue for chain: 900";

inline std::string keeper_keypair_text() {
    const platform::Bytes seed(32, 41);
    auto keypair = solana::Keypair::from_seed(seed);
    platform::Bytes full = seed;
    full.insert(full.end(), keypair->pubkey().bytes.begin(), keypair->pubkey().bytes.end());
    return platform::base58_encode(full);
}

inline solana::Pubkey label_key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

inline const solana::Pubkey kMint = label_key("withdrawn mint");
inline const solana::Pubkey kRecipient = label_key("withdrawal recipient");

// The broker names of one run of the service, deleted afterwards, and the settings that point the
// service at them and at the fake network.
class ServiceRig {
public:
    explicit ServiceRig(std::string url, fakes::FakeNetworkOptions options = {})
        : url_(std::move(url)), cleanup_(url_), probe_(url_), network(std::move(options)),
          intake_exchange(cleanup_.new_exchange("intake-ex")),
          intake_queue(cleanup_.new_queue("intake-q")),
          completion_exchange(cleanup_.new_exchange("completion-ex")),
          checkpoint_exchange(cleanup_.new_exchange("checkpoint-ex")) {
        network.set_lookup_table(lookup_table, {onchain::halvora_bank::ID, onchain::halvora_implementation_1::ID,
                                                solana::kTokenProgramId, solana::kSystemProgramId, kMint});
        network.set_mint(kMint);
        network.set_merkle_root_epoch(kChainEpoch);
    }

    Env env(const std::string& broker_url) const {
        return {
            {"SOLANA_KEEPER_KEYPAIR", keeper_keypair_text()},
            {"SOLANA_RPC_URL", network.url_list(Service::rpc)},
            {"SOLANA_QUOTE_URL", network.url_list(Service::aggregator)},
            {"ZORVEX_SWAP_INTERNAL_KEY", "internal-secret-key"},
            {"MAX_ACCOUNTS_TO_QUOTE", "64"},
            {"TX_RPCS", network.url_list(Service::rpc)},
            {"JITO_RPCS", network.url_list(Service::jito)},
            {"JITO_API_KEY", "jito-secret-key"},
            {"SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", lookup_table.to_base58()},
            {"JITO_TIP_MAX_AMOUNT", "100000"},
            {"TRELK_WORKER_URL", network.url_list(Service::tip_floor)},
            {"BLS_SIGNATURE_SERVER_BASE_URL", network.url_list(Service::signature)},
            {"INTENT_EXECUTION_AMQP_URL", broker_url},
            {"INTENT_EXECUTION_EXCHANGE", intake_exchange},
            {"CHECKPOINT_EVENTS_EXCHANGE", checkpoint_exchange},
            {"INTENT_COMPLETION_EXCHANGE", completion_exchange},
            {"INTENT_EXECUTION_QUEUE", intake_queue},
        };
    }
    Env env() const { return env(url_); }

    // The secrets of `env`, none of which may show on any stream.
    std::vector<std::string> secrets(const Env& settings) const {
        return {settings.at("SOLANA_KEEPER_KEYPAIR"), settings.at("ZORVEX_SWAP_INTERNAL_KEY"),
                settings.at("JITO_API_KEY"), broker_tools::password_of(settings.at("INTENT_EXECUTION_AMQP_URL"))};
    }

    // A queue of the test's own bound to `exchange`, to see what is published there.
    std::string observe(const std::string& exchange, const std::string& routing_key) {
        const std::string queue = cleanup_.new_queue("observer-q");
        probe_.declare_queue(queue, false);
        probe_.bind(queue, exchange, routing_key);
        return queue;
    }

    // Publishes a body to the intake exchange as the network's producers do: routing key "900",
    // persistent, confirmed by the broker.
    void publish_request(const std::string& body) {
        auto connection = common::amqp::AmqpConnection::create(url_, intake_exchange, std::nullopt);
        ASSERT_TRUE(connection);
        common::amqp::MessageProperties persistent;
        persistent.delivery_mode = 2;
        auto published = connection->publish_message_confirmed("900", platform::as_bytes(body), persistent);
        ASSERT_TRUE(published) << published.error().message;
    }

    broker_tools::Probe& probe() { return probe_; }
    const std::string& url() const { return url_; }

private:
    std::string url_;
    broker_tools::Cleanup cleanup_;
    broker_tools::Probe probe_;

public:
    FakeNetwork network;
    const solana::Pubkey lookup_table = label_key("service lookup table");
    const std::string intake_exchange;
    const std::string intake_queue;
    const std::string completion_exchange;
    const std::string checkpoint_exchange;
};

inline void expect_no_secret(const std::vector<std::string>& secrets, const std::string& out, const std::string& err) {
    for (const auto& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(out.find(secret), std::string::npos) << "a secret on standard output";
        EXPECT_EQ(err.find(secret), std::string::npos) << "a secret on standard error";
    }
}

inline bool exists(const std::string& list_command, const std::string& name) {
    for (const auto& row : broker_tools::rabbitmqctl_list({list_command, "name"})) {
        if (row.value("name", "") == name) return true;
    }
    return false;
}

// ---- running --------------------------------------------------------------------------------------

// The service started with `env`, its INFO lines on standard output.
struct RunningService {
    explicit RunningService(Env env, bool info_log = true)
        : process(QUILLON_BINARY, {}, with_log(std::move(env), info_log)) {}

    static Env with_log(Env env, bool info_log) {
        if (info_log) env["QUILLON_LOG"] = "info";
        return env;
    }

    // True once start-up has come as far as consuming.
    bool consuming() { return process.wait_for_output(std::string(kConsuming), 60s); }

    test_support::RunningProcess process;
};

struct QueueCounts {
    std::uint64_t ready = 0;
    std::uint64_t unacknowledged = 0;
};

inline QueueCounts queue_counts(const std::string& queue) {
    for (const auto& row : broker_tools::rabbitmqctl_list({"list_queues", "name", "messages_ready",
                                                           "messages_unacknowledged"})) {
        if (row.value("name", "") == queue) {
            return {row.value("messages_ready", std::uint64_t{0}), row.value("messages_unacknowledged", std::uint64_t{0})};
        }
    }
    ADD_FAILURE() << "no queue " << queue;
    return {};
}

// Checkpoint messages off `queue` up to and including the first span named `job_name`.
inline std::vector<nlohmann::json> checkpoint_spans_until_job(broker_tools::Probe& probe, const std::string& queue,
                                                       const std::string& job_name) {
    std::vector<nlohmann::json> spans;
    while (auto message = probe.get_waiting(queue)) {
        spans.push_back(nlohmann::json::parse(message->body));
        if (spans.back()["name"] == job_name) return spans;
    }
    ADD_FAILURE() << "no span named " << job_name;
    return {};
}

// A withdrawal request, valid for a day, of a token the fake chain knows.
inline std::string withdrawal_body(const std::string& request_address, const std::string& extra_members = "") {
    auto data = processor_test::request_account(672, 2, 0, platform::now_ms() / 1000 + 24 * 3600);
    processor_test::put_text(data, 320, kMint.to_base58());
    processor_test::put_text(data, 448, kRecipient.to_base58());
    data[640] = 0x40;  // 1,000,000 base units
    data[641] = 0x42;
    data[642] = 0x0f;
    nlohmann::json body = {{"type", "Withdrawal"},
                           {"request_account_data", data},
                           {"request_account_address", request_address},
                           {"user_slippage_settings", nullptr},
                           {"halvora_tx_hash", "halvora-hash-" + request_address.substr(0, 6)},
                           {"absolute_start_time_ms", 1'699'999'999'000}};
    std::string text = body.dump();
    if (!extra_members.empty()) text.insert(1, extra_members + ",");
    return text;
}

inline std::string request_address(int index) { return label_key("request " + std::to_string(index)).to_base58(); }

// Requests that stay in progress while the test acts on the broker: `count` withdrawals are put
// in the intake queue before the service starts, so it takes them all at once, and each is held at
// the simulation of its crafted transaction, which the node never answers. Every request has a
// deadline somewhere; this one is the RPC client's 30 s, the longest of any per-request call (the
// signature service's is 10 s), while all the test then does on the broker takes seconds even on
// a busy machine. A request that ran out of time would log an error, which the tests count.
inline void queue_held_withdrawals(ServiceRig& rig, int count) {
    {
        // Declares the intake exchange, queue and binding as the service will.
        auto consumer = quillon::create_intake_consumer(rig.url(), rig.intake_exchange, rig.intake_queue);
        ASSERT_TRUE(consumer) << consumer.error().message;
    }
    for (int i = 0; i < count; ++i) {
        const std::string address = request_address(i);
        rig.network.set_signature_reply(address, "Withdrawal", fakes::signature_reply(kChainEpoch));
        rig.publish_request(withdrawal_body(address));
    }
    rig.network.rpc().set_standing("simulateTransaction", Act::never_answer());
}

}  // namespace service_rig
