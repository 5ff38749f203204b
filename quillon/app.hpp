#pragma once

// The composition root: builds every client once from the typed settings, owns the state the
// service's tasks share (latest-blockhash holder, tip floor, checkpoint event channel, task
// group) and hands shares of it to the background tasks, the processing layer and the delivery
// tasks. Nothing else creates a client or a shared cell.
//
// Start-up runs in a fixed order: App::create builds the checkpoint channel and the clients,
// the caller then sets up the intake topology, and start_background_tasks spawns the tasks. Each
// step that fails returns the failure's text unchanged, and nothing after it is built.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/clients/amqp_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "platform/error.hpp"
#include "platform/time_source.hpp"
#include "quillon/background/checkpoint_events_publisher.hpp"
#include "quillon/background/jito_floor_and_solana_blockhash_poller.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/observability/service_signals.hpp"
#include "quillon/settings.hpp"

namespace quillon {

// Each signature-service question is bounded by this.
inline constexpr std::chrono::seconds kSignatureServiceTimeout{10};

// Waits of the clients and tasks the root builds. The defaults are the service's; tests shorten
// them.
struct AppTimings {
    std::chrono::milliseconds tip_accounts_pause = clients::kTipAccountsPause;
    clients::SendingTimings sending;
    background::PollerPauses poller;
    // The one time source: every client, task and delivery reads the time and pauses on it.
    // Real time by default; tests hand a virtual one.
    platform::TimeSource time{};
    // Where the parts report what readiness and liveness are judged on; made by the root (on
    // `time`, with the settings' keeper threshold) when none is given.
    std::shared_ptr<observability::ServiceSignals> signals = nullptr;
};

// Each client's options as the settings give them, with the shared cells it takes part in.
clients::SolanaRpcClientOptions solana_rpc_client_options(const Settings& settings, platform::TimeSource time = {});
common::clients::ZorvexQuoteClientOptions zorvex_quote_client_options(const Settings& settings);
clients::TransactionCraftingClientOptions crafting_client_options(const Settings& settings,
                                                                  std::shared_ptr<clients::JitoTipFloor> jito_tip_floor,
                                                                  std::chrono::milliseconds tip_accounts_pause,
                                                                  platform::TimeSource time = {});
clients::TransactionSendingClientOptions sending_client_options(
    const Settings& settings, std::shared_ptr<clients::LatestBlockhashHolder> latest_blockhash,
    std::shared_ptr<platform::TaskGroup> tasks, clients::SendingTimings timings, platform::TimeSource time = {});

class App {
public:
    // In this order: the checkpoint event channel, the chain-read client, the aggregator client,
    // the crafting client (waiting for its tip-account fetch, which `stop` abandons), the
    // completion publisher (the first contact with the broker), the sending client and the
    // signature-service client. The first failure is returned with the text of the step that
    // failed: "Solana address lookup table addresses are empty", "Jito RPC URLs are empty", the
    // completion publisher's "[AmqpPublisherClient] ..." texts, "Tx sender RPC URLs are empty".
    static platform::Result<App> create(Settings settings, AppTimings timings = {}, std::stop_token stop = {});

    App(App&&) noexcept = default;
    App& operator=(App&&) noexcept = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Stops the background tasks and waits for them.
    ~App();

    // Spawns the blockhash and tip-floor poller, the keeper balance watch and the bundle status poller, builds the checkpoint publisher (fanout exchange
    // `checkpoint_events_exchange`; its failure is returned and nothing further is spawned),
    // spawns the checkpoint events publisher task on the channel's receiver and, for a non-empty
    // `heartbeat_url`, the heartbeat task. The tasks run until the App goes; only the first call
    // starts anything.
    platform::Status start_background_tasks();

    const Settings& settings() const { return settings_; }
    const clients::SolanaRpcClient& solana_rpc_client() const { return *rpc_; }
    const std::shared_ptr<const common::clients::ZorvexQuoteClient>& quote_client() const { return quote_; }
    const clients::TransactionCraftingClient& crafting_client() const { return *crafting_; }
    const clients::TransactionSendingClient& sending_client() const { return *sending_; }
    const common::clients::HalvoraStrategyServicesHelper& signature_client() const { return *signatures_; }
    const common::clients::AmqpPublisher& completion_publisher() const { return *completion_publisher_; }

    // A new sender of the checkpoint event channel.
    CheckpointEventsSender checkpoint_events_sender() const { return *checkpoint_events_tx_; }
    // Checkpoint event lists sent and not yet taken by the publisher task.
    std::size_t checkpoint_events_queued() const { return checkpoint_events_tx_->queued(); }
    const std::shared_ptr<clients::LatestBlockhashHolder>& latest_blockhash() const { return latest_blockhash_; }
    const std::shared_ptr<clients::JitoTipFloor>& jito_tip_floor() const { return jito_tip_floor_; }
    // Work that outlives the call that started it (fan-outs, delivery tasks, background tasks);
    // cancelled and joined when its last share goes.
    const std::shared_ptr<platform::TaskGroup>& tasks() const { return tasks_; }
    // The time source the clients and tasks were given, for the deliveries to take too.
    const platform::TimeSource& time() const { return timings_.time; }
    const std::shared_ptr<observability::ServiceSignals>& signals() const { return timings_.signals; }

private:
    App() = default;

    Settings settings_;
    AppTimings timings_;
    std::shared_ptr<platform::TaskGroup> tasks_;
    std::shared_ptr<clients::LatestBlockhashHolder> latest_blockhash_;
    std::shared_ptr<clients::JitoTipFloor> jito_tip_floor_;
    // Turns at each block engine, and the one status poller of every landing.
    std::shared_ptr<clients::JitoPacing> jito_pacing_;
    std::shared_ptr<clients::BundleStatusPoller> status_poller_;
    std::optional<CheckpointEventsSender> checkpoint_events_tx_;
    std::shared_ptr<CheckpointEventsReceiver> checkpoint_events_rx_;
    std::optional<clients::SolanaRpcClient> rpc_;
    std::shared_ptr<const common::clients::ZorvexQuoteClient> quote_;
    std::optional<clients::TransactionCraftingClient> crafting_;
    std::optional<common::clients::AmqpPublisher> completion_publisher_;
    std::optional<clients::TransactionSendingClient> sending_;
    std::optional<common::clients::HalvoraStrategyServicesHelper> signatures_;
    // Requested when the App goes: ends a wait a client keeps on the time source (the
    // signature-service client's wait for its deadline).
    std::stop_source stop_;
    // The background tasks alone: stopped first when the App goes, before the clients they use.
    std::shared_ptr<platform::TaskGroup> background_;
};

}  // namespace quillon
