/*
 * Turns the settings into the service's clients, then runs its long-lived loops. Four functions
 * map settings to client options; App::create calls them as it builds the parts one after another,
 * passing one blockhash holder, tip floor, pacing and task group to those that must share them.
 * start_background_tasks works on an App that create returned. Its poller writes the blockhash and
 * tip floor the clients were handed, and its publisher drains the channel whose sender went to the
 * sending client. The destructor ends these loops before the clients go.
 */
#include "quillon/app.hpp"

#include <utility>

#include "common/amqp.hpp"
#include "quillon/background/heartbeat.hpp"
#include "quillon/background/keeper_balance.hpp"

namespace quillon {

clients::SolanaRpcClientOptions solana_rpc_client_options(const Settings& settings, platform::TimeSource time) {
    // The braces fill the options by position, so the order here must follow the order of the
    // struct's fields.
    return {settings.solana_rpc_url, settings.lookup_tables, std::move(time)};
}

common::clients::ZorvexQuoteClientOptions zorvex_quote_client_options(const Settings& settings) {
    common::clients::ZorvexQuoteClientOptions options;
    options.quote_url = settings.solana_quote_url;
    options.internal_key = settings.zorvex_swap_internal_key;
    options.max_accounts = settings.max_accounts_to_quote;
    options.keeper = settings.keeper;
    options.exclude_dexes = settings.exclude_dexes;
    return options;
}

clients::TransactionCraftingClientOptions crafting_client_options(const Settings& settings,
                                                                  std::shared_ptr<clients::JitoTipFloor> jito_tip_floor,
                                                                  std::chrono::milliseconds tip_accounts_pause,
                                                                  platform::TimeSource time) {
    // Pacing is not among these values: App::create sets it on the result before building the
    // client.
    return {settings.keeper, settings.jito_rpcs, std::move(jito_tip_floor), tip_accounts_pause, std::move(time)};
}

clients::TransactionSendingClientOptions sending_client_options(
    const Settings& settings, std::shared_ptr<clients::LatestBlockhashHolder> latest_blockhash,
    std::shared_ptr<platform::TaskGroup> tasks, clients::SendingTimings timings, platform::TimeSource time) {
    // Pacing and the status poller are left out here; App::create adds both, in that order.
    return {settings.jito_rpcs,          settings.tx_rpcs, settings.lookup_tables, settings.jito_api_key,
            std::move(latest_blockhash), std::move(tasks), timings,               std::move(time)};
}

platform::Result<App> App::create(Settings settings, AppTimings timings, std::stop_token stop) {
    App app;
    if (!timings.signals) {
        timings.signals = std::make_shared<observability::ServiceSignals>(timings.time, settings.keeper_min_balance_lamports);
    }
    // Must precede the copy into timings_: start_background_tasks hands timings_.poller to the
    // poller, which skips its reports when the signals pointer is null.
    timings.poller.signals = timings.signals;
    app.timings_ = timings;
    // Shares of this group go to the sending client and, through tasks(), to callers. The
    // background group below has no accessor, so the reset in the destructor drops its last share.
    app.tasks_ = std::make_shared<platform::TaskGroup>();
    app.background_ = std::make_shared<platform::TaskGroup>();
    app.latest_blockhash_ = std::make_shared<clients::LatestBlockhashHolder>();
    // Reads 0 until the poller stores its first floor.
    app.jito_tip_floor_ = std::make_shared<clients::JitoTipFloor>(0);
    // One pacing object serves both the crafting and the sending client, so their requests to the
    // block engines count against the same rate. It is sized by the number of engine URLs.
    app.jito_pacing_ =
        std::make_shared<clients::JitoPacing>(settings.jito_rpcs.size(), settings.jito_requests_per_second, timings.time);

    auto [events_tx, events_rx] = CheckpointEventsChannel::create();
    app.checkpoint_events_tx_.emplace(std::move(events_tx));
    app.checkpoint_events_rx_ = std::make_shared<CheckpointEventsReceiver>(std::move(events_rx));

    auto rpc = clients::SolanaRpcClient::create(solana_rpc_client_options(settings, timings.time));
    if (!rpc) return std::unexpected(rpc.error());
    app.rpc_.emplace(std::move(*rpc));

    app.quote_ = std::make_shared<const common::clients::ZorvexQuoteClient>(
        common::clients::ZorvexQuoteClient::create(zorvex_quote_client_options(settings)));

    auto crafting_options = crafting_client_options(settings, app.jito_tip_floor_, timings.tip_accounts_pause, timings.time);
    crafting_options.pacing = app.jito_pacing_;
    auto crafting = clients::TransactionCraftingClient::create(std::move(crafting_options), *app.rpc_, app.quote_, stop);
    if (!crafting) return std::unexpected(crafting.error());
    app.crafting_.emplace(std::move(*crafting));

    auto completion = common::clients::AmqpPublisher::create(settings.intent_execution_amqp_url,
                                                             settings.intent_completion_exchange,
                                                             common::amqp::ExchangeKind::direct(), {});
    if (!completion) return std::unexpected(completion.error());
    app.completion_publisher_.emplace(std::move(*completion));

    auto sending_options = sending_client_options(settings, app.latest_blockhash_, app.tasks_, timings.sending, timings.time);
    sending_options.pacing = app.jito_pacing_;
    // The poller is made from options that already hold the pacing, then put back into those same
    // options. The sending client thus uses the very poller that start_background_tasks runs; a
    // second one would never be run.
    app.status_poller_ = clients::make_bundle_status_poller(sending_options);
    sending_options.status_poller = app.status_poller_;
    // The sending client gets its own copy of the completion publisher, while the optional keeps
    // the one that completion_publisher() returns.
    auto sending = clients::TransactionSendingClient::create(
        std::move(sending_options), *app.rpc_, *app.checkpoint_events_tx_,
        std::make_shared<common::clients::AmqpPublisher>(*app.completion_publisher_));
    if (!sending) return std::unexpected(sending.error());
    app.sending_.emplace(std::move(*sending));

    // This token comes from the App's own stop source, not from the caller's `stop`. Moving the
    // App carries the stop state along, so the request made in the destructor still reaches this
    // client.
    app.signatures_.emplace(settings.bls_signature_server_base_url, kSignatureServiceTimeout, platform::HttpClient{},
                            timings.time, app.stop_.get_token());
    // Moved last, because the steps above still read the settings.
    app.settings_ = std::move(settings);
    return app;
}

namespace {

// A background task's body that, when it ends while the service is not stopping, tells the
// signals: a task that died leaves an instance that only looks alive.
template <class Body>
auto watched(std::string_view name, std::shared_ptr<observability::ServiceSignals> signals, Body body) {
    // The name is held as a view, so it must refer to text that outlives the task; the callers
    // pass string literals. The status returned is always success: an early end is reported
    // through the signals alone.
    return [name, signals = std::move(signals), body = std::move(body)](std::stop_token stop) mutable -> platform::Status {
        body(stop);
        if (!stop.stop_requested()) signals->loop_ended(name);
        return {};
    };
}

}  // namespace

App::~App() {
    // Also runs on a moved-from App, such as the local one in create after a successful return.
    // Its stop source then has no state and its group pointer is null, so both statements do
    // nothing.
    stop_.request_stop();
    // The background tasks go first, while every client they use is still here.
    background_.reset();
}

platform::Status App::start_background_tasks() {
    // The receiver is moved into the publisher task below, which leaves this pointer null: a call
    // after a completed start returns here with success.
    if (!checkpoint_events_rx_) return {};
    const auto& signals = timings_.signals;

    // The task bodies capture copies and shared pointers, never `this`, so the App can be moved
    // while they run.
    background_->adopt(platform::TaskHandle<void>::start(watched(
        "blockhash and tip floor poller", signals,
        [rpc = std::shared_ptr<const solana::RpcClient>(rpc_->rpc_client()), holder = latest_blockhash_,
         floor = jito_tip_floor_, url = settings_.trelk_worker_url, max = settings_.jito_tip_max_amount,
         pauses = timings_.poller, time = timings_.time](std::stop_token stop) {
            background::poll_jito_floor_and_solana_blockhash(rpc, holder, floor, url, max, stop, pauses, time);
        })));

    // Without a keypair there is no balance to watch. The task is given only the public key.
    if (const auto& keeper = settings_.keeper.keypair(); keeper) {
        background_->adopt(platform::TaskHandle<void>::start(watched(
            "keeper balance watch", signals,
            [rpc = std::shared_ptr<const solana::RpcClient>(rpc_->rpc_client()), address = keeper->pubkey(), signals,
             time = timings_.time](std::stop_token stop) {
                background::watch_keeper_balance(rpc, address, signals, stop, time);
            })));
    }

    background_->adopt(platform::TaskHandle<void>::start(
        watched("bundle status poller", signals, [poller = status_poller_](std::stop_token stop) { poller->run(stop); })));

    auto checkpoint_publisher = common::clients::AmqpPublisher::create(settings_.intent_execution_amqp_url,
                                                                       settings_.checkpoint_events_exchange,
                                                                       common::amqp::ExchangeKind::fanout(), {});
    // The tasks adopted above are already running and keep running after this return, until the
    // App is destroyed.
    if (!checkpoint_publisher) return std::unexpected(checkpoint_publisher.error());
    background_->adopt(platform::TaskHandle<void>::start(watched(
        "checkpoint events publisher", signals,
        [publisher = *checkpoint_publisher, receiver = std::move(checkpoint_events_rx_),
         time = timings_.time](std::stop_token stop) {
            // Emptying the receiver is fine because this body runs once: restarts after a thrown
            // failure happen inside the call, which owns the receiver by then.
            background::start_checkpoint_events_publisher(publisher, std::move(*receiver), stop, time);
        })));

    if (!settings_.heartbeat_url.empty()) {
        background_->adopt(platform::TaskHandle<void>::start(watched(
            "heartbeat", signals,
            [url = settings_.heartbeat_url, interval = settings_.heartbeat_interval_ms,
             time = timings_.time](std::stop_token stop) {
                // The interval goes in as raw milliseconds; heartbeat_pause converts and caps it.
                background::start_sending_heartbeat(url, interval, stop, time);
            })));
    }
    return {};
}

}  // namespace quillon
