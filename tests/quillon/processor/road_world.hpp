#pragma once

// The outside world of a claim or sweep test: the fake network with two transaction endpoints
// beside the main node, the clients pointed at it, where completion messages go (a recording
// publisher, or the test broker), and the checkpoint channels. A test scripts the network, runs
// process_message and looks at what reached the network, the publisher and the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/processor/process_message.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/quillon/processor/processor_clients.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/litesvm_runtime.hpp"
#include "solana/programs.hpp"

namespace processor_test {

using namespace std::chrono_literals;

inline solana::Pubkey labelled_key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

// What the keeper holds in a world on the real runtime: enough for every fee and tip a test pays.
constexpr std::uint64_t kRuntimeKeeperLamports = 10'000'000'000;

// Whether the real runtime is installed; a test on it is skipped where it is not, which must not
// happen under CI.
inline bool runtime_installed() {
    if (fakes::LiteSvmRuntime::available()) return true;
    const char* ci = std::getenv("CI");
    EXPECT_NE(ci ? std::string(ci) : "", "true") << "LiteSVM is not installed";
    return false;
}

// A fake network on the runtime made ready for a road: stand-ins at `programs`, the keeper holding
// kRuntimeKeeperLamports to pay real fees and tips, and the tip accounts open at the rent-exempt
// minimum.
inline void seed_runtime(fakes::FakeNetwork& net, std::initializer_list<solana::Pubkey> programs) {
    for (const auto& program : programs) net.set_program(program);
    net.set_account(test_keeper().keypair.pubkey(),
                    fakes::ChainAccount{solana::kSystemProgramId, {}, kRuntimeKeeperLamports});
    for (const auto& tip : net.tip_accounts()) net.set_account(tip, fakes::ChainAccount{solana::kSystemProgramId, {}, 0});
}

// The lamports the tip accounts received beyond the rent-exempt minimum they were seeded with.
inline std::uint64_t tips_received(const fakes::FakeNetwork& net) {
    std::uint64_t received = 0;
    for (const auto& tip : net.tip_accounts()) received += *net.balance(tip) - fakes::rent_exempt_minimum(0);
    return received;
}

// The fee the runtime charges `transaction`: 5,000 lamports a signature and its priority fee,
// the unit price times its limit (the limit it asks for: these roads always ask) rounded up.
inline std::uint64_t runtime_fee(const fakes::ReceivedTransaction& transaction) {
    const std::uint64_t signatures = transaction.transaction ? transaction.transaction->signatures.size() : 0;
    const std::uint64_t price = transaction.compute_budget.unit_price.value_or(0);
    const std::uint64_t limit = transaction.compute_budget.unit_limit.value_or(0);
    return 5'000 * signatures + (price * limit + 999'999) / 1'000'000;
}

// The lamports the token accounts that `transactions` make (by the token-account program) hold:
// the rent the keeper paid for them, on a network where none of them existed before.
inline std::uint64_t made_token_accounts_rent(const fakes::FakeNetwork& net,
                                              const std::vector<fakes::ReceivedTransaction>& transactions) {
    std::uint64_t rent = 0;
    for (const auto& transaction : transactions) {
        for (const auto& instruction : transaction.instructions) {
            if (instruction.program_id != solana::kAssociatedTokenProgramId) continue;
            const auto made = net.balance(instruction.accounts.at(1).pubkey);
            EXPECT_TRUE(made) << "the token account " << instruction.accounts.at(1).pubkey.to_base58() << " was made";
            rent += made.value_or(0);
        }
    }
    return rent;
}

// What the keeper spent of kRuntimeKeeperLamports.
inline std::uint64_t keeper_spent(const fakes::FakeNetwork& net) {
    return kRuntimeKeeperLamports - *net.balance(test_keeper().keypair.pubkey());
}

// The completion messages of a test's scenarios: those each scenario's recording publisher kept,
// or after on_broker those that reached a queue bound by "900" to an exchange of its own on the
// test broker.
class CompletionMessages {
public:
    // Clients made from now on with url() and exchange() publish on the broker at `url`.
    void on_broker(const std::string& url, const std::string& what) {
        url_ = url;
        cleanup_.emplace(url);
        exchange_ = cleanup_->new_exchange(what);
        queue_ = cleanup_->new_queue(what);
    }
    // Binds the queue, on the broker and once: after the first clients were made, as their
    // publisher declares the exchange.
    void clients_made() {
        if (url_.empty() || probe_) return;
        probe_.emplace(url_);
        probe_->declare_queue(queue_, false);
        probe_->bind(queue_, exchange_, "900");
    }
    const std::string& url() const { return url_; }
    const std::string& exchange() const { return exchange_; }

    // Every completion message of `clients`. On the broker: those that reached the bound queue,
    // `expected` of them or what came within a few seconds; then a short wait shows that no
    // further one follows.
    std::vector<std::string> all(const ProcessorClients& clients, std::size_t expected) {
        if (!probe_) return completion_bodies(*clients.recorded);
        std::vector<std::string> bodies;
        while (bodies.size() < expected) {
            auto message = probe_->get_waiting(queue_);
            if (!message) break;
            bodies.push_back(message->body);
        }
        std::this_thread::sleep_for(100ms);
        while (auto extra = probe_->get(queue_)) bodies.push_back(extra->body);
        return bodies;
    }

    // The next completion message: the one `clients` published after the `read` before it, or on
    // the broker the next one to reach the bound queue.
    std::optional<std::string> next(const ProcessorClients& clients, std::size_t& read) {
        if (probe_) {
            auto message = probe_->get_waiting(queue_);
            if (!message) return std::nullopt;
            return message->body;
        }
        const auto bodies = completion_bodies(*clients.recorded);
        if (read >= bodies.size()) return std::nullopt;
        return bodies[read++];
    }

private:
    std::string url_;
    std::optional<broker_tools::Cleanup> cleanup_;
    std::optional<broker_tools::Probe> probe_;
    std::string exchange_;
    std::string queue_;
};

// The test broker a world publishes to instead of a recording publisher. `publisher_url` is the URL
// the completion publisher connects with (a test user's, to make its publications fail later).
struct OnBroker {
    std::string url;
    std::optional<std::string> publisher_url = std::nullopt;
};

class RoadWorld {
public:
    static constexpr std::uint64_t kTipFloorLamports = 12'345;
    // Two transaction RPC endpoints besides the main node.
    static constexpr std::size_t kTxEndpoints = 2;

    // `timings` replaces the shortened waits of the sending client where a test needs the
    // service's own; the sending client reads the time and pauses on `sending_time`.
    // With `runtime`, every transaction executes in the real runtime (seed_runtime, with a stand-in
    // at the bank's id).
    explicit RoadWorld(std::optional<quillon::clients::SendingTimings> timings = std::nullopt,
                       std::optional<OnBroker> broker = std::nullopt, platform::TimeSource sending_time = {},
                       bool runtime = false)
        : net(fakes::FakeNetworkOptions{.rpc_endpoints = 1 + kTxEndpoints, .jito_engines = 1, .runtime = runtime}) {
        if (runtime) seed_runtime(net, {onchain::halvora_bank::ID});
        const auto table = labelled_key("lookup table");
        net.set_lookup_table(table, {labelled_key("table entry")});
        std::string publisher_url;
        if (broker) {
            completions.on_broker(broker->url, "completion");
            publisher_url = broker->publisher_url.value_or(broker->url);
        }
        auto config = processor_settings(net, publisher_url, completions.exchange(), table);
        config.solana_rpc_url = net.rpc(0).url();
        config.tx_rpcs = net.rpc(1).url() + "," + net.rpc(2).url();

        // The landing's spans go through a sender of their own, so a test can tell them apart.
        auto made = make_processor_clients(config, checkpoints.sender(), common::clients::kAggregatorRequestTimeout,
                                           sending_checkpoints.sender(), timings, std::move(sending_time));
        EXPECT_TRUE(made) << made.error().message;
        if (!made) return;
        clients.emplace(std::move(*made));
        // What the tip-floor poller would have stored by now.
        clients->jito_tip_floor->store(kTipFloorLamports);
        completions.clients_made();
    }

    bool ready() const { return clients.has_value(); }
    quillon::clients::TransactionCraftingClient& crafting() { return *clients->crafting; }
    quillon::clients::TransactionSendingClient& sending() { return *clients->sending; }
    const std::string& job_span_id() const { return clients->job_span_id; }

    quillon::processor::ProcessResult run(const common::transaction_execution_struct::TransactionExecutionRequest& request,
                                          platform::WallNow clock = &platform::now_ms) {
        return quillon::processor::process_message(request, clients->inputs(std::move(clock)));
    }

    // The completion messages published (on the broker: as CompletionMessages::all reads them).
    std::vector<std::string> completion_bodies(std::size_t expected) { return completions.all(*clients, expected); }

    fakes::FakeNetwork net;
    CompletionMessages completions;
    // The spans processing reports, and apart from them those the sending client reports through
    // its own sender (in the service both go to the one channel).
    Checkpoints checkpoints;
    Checkpoints sending_checkpoints;
    std::optional<ProcessorClients> clients;
};

// A clock that moves one second at every read, so each retake of the step start time shows as a
// start time of its own: the n-th read gives n * 1000 after `origin_ms`.
struct TickingClock {
    std::shared_ptr<std::int64_t> reads = std::make_shared<std::int64_t>(0);
    std::int64_t origin_ms = 1'700'000'000'000;

    platform::WallNow function() const {
        return [reads = reads, origin = origin_ms] { return origin + 1000 * ++*reads; };
    }
    std::int64_t read(std::int64_t n) const { return origin_ms + 1000 * n; }
};

}  // namespace processor_test
