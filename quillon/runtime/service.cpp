#include "quillon/runtime/service.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "common/clients/amqp_publisher.hpp"
#include "platform/http.hpp"
#include "platform/service_metrics.hpp"
#include "quillon/app.hpp"
#include "quillon/intake_consumer.hpp"
#include "quillon/observability/metrics_server.hpp"
#include "quillon/processor/process_message.hpp"
#include "quillon/runtime/delivery_task.hpp"
#include "quillon/runtime/intake_consume_loop.hpp"
#include "quillon/runtime/stop_signals.hpp"
#include "quillon/settings.hpp"

namespace quillon::runtime {

namespace {

// How often a drain looks whether the requests in flight have ended.
constexpr std::chrono::milliseconds kDrainPoll{10};
// A grace longer than this is taken as this: a stop that waits a day has failed anyway.
constexpr std::uint64_t kLongestGraceMs = 24ull * 60 * 60 * 1000;

void write_to_stderr(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

template <class T>
T or_exit_fatally(platform::Result<T> result) {
    if (!result) exit_fatally(result.error().message);
    return std::move(*result);
}

// Processing with the clients the composition root built once; every delivery shares them, as
// copies of the handles would share their pools and caches. The deliveries' back-off also paces
// the attempts a swap makes within its delivery after a service did not answer.
ProcessRequest process_with(std::shared_ptr<const App> app, std::shared_ptr<RetryBackoff> backoff) {
    return [app = std::move(app), backoff = std::move(backoff)](TransactionExecutionRequest& request,
                                                                 const std::string& job_span_id,
                                                                 std::stop_token stop) {
        const CheckpointEventsSender checkpoint_events_tx = app->checkpoint_events_sender();
        processor::ProcessingInputs inputs{job_span_id, app->signature_client(), app->completion_publisher(),
                                           app->crafting_client(), app->sending_client(),
                                           app->solana_rpc_client(), *app->quote_client(),
                                           checkpoint_events_tx, app->time()};
        inputs.outage_backoff = [backoff] { return backoff->failed(); };
        // A stopping service cuts the waits between a swap's attempts short: the delivery goes
        // back to the broker instead of holding the drain.
        inputs.stop = std::move(stop);
        inputs.announced_signatures = &request.announced_signatures;
        return processor::process_message(request, inputs);
    };
}

std::string origins(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& url : urls) text += (text.empty() ? "" : ", ") + platform::redact_url(url);
    return text;
}

// What an operator checks first when nothing happens: where the service is connected. URLs show
// their origins only and the broker no credentials, as the settings may carry keys.
void log_what_it_connected_to(const Settings& settings) {
    if (auto broker = common::amqp::parse_broker_url(settings.intent_execution_amqp_url)) {
        spdlog::info("Connected to the broker at {}://{}:{}, virtual host \"{}\"", broker->tls ? "amqps" : "amqp",
                     broker->host, broker->port, broker->vhost);
    }
    spdlog::info("Consuming queue \"{}\" bound to exchange \"{}\" with routing key {}; completion messages to "
                 "exchange \"{}\", checkpoint events to exchange \"{}\"",
                 settings.intent_execution_queue, settings.intent_execution_exchange, chain_routing_key(),
                 settings.intent_completion_exchange, settings.checkpoint_events_exchange);
    spdlog::info("Solana node {}; transaction nodes {}; block engines {}; swap aggregator {}; signature service {}; "
                 "tip-floor source {}",
                 platform::redact_url(settings.solana_rpc_url), origins(settings.tx_rpcs), origins(settings.jito_rpcs),
                 platform::redact_url(settings.solana_quote_url),
                 platform::redact_url(settings.bls_signature_server_base_url),
                 platform::redact_url(settings.trelk_worker_url));
}

// A delivery that came after the stop was asked for: it goes back to the queue untouched, for
// another instance to take.
void put_back(DeliverySettlement& settlement) {
    if (auto rejected = settlement.reject_with_requeue(); rejected) {
        spdlog::info("Stopping: a delivery received after the stop was put back in the queue");
    } else {
        spdlog::error("{}", platform::due_to("Failed to NACK message from intent execution queue", rejected.error().message));
    }
}

[[noreturn]] void exit_now(int status) {
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(stdout);
    std::_Exit(status);
}

// Waits until no delivery task runs and the checkpoint events they sent have been taken by the
// publisher, or until `grace` has passed; false then. Polled, since the waits are on the
// service's time source.
bool wait_until_settled(const App& app, const DeliveryTaskStarter& starter, std::chrono::milliseconds grace) {
    const platform::TimeSource& time = app.time();
    const auto deadline = time.monotonic() + grace;
    while (starter.running() > 0 || app.checkpoint_events_queued() > 0) {
        if (time.monotonic() >= deadline) return false;
        time.pause(kDrainPoll);
    }
    return true;
}

// The drain after the consumer was cancelled: the requests in flight end and settle their
// deliveries as usual. Then the background tasks stop (the last checkpoint events go out first)
// and the process ends with 0; when the grace runs out first, it ends at once with
// kExitGraceExpired and whatever is unacknowledged returns to the queue with the connection.
[[noreturn]] void finish_drain(std::shared_ptr<App> app, std::shared_ptr<DeliveryTaskStarter> starter,
                               std::shared_ptr<common::amqp::DeliveryStream> deliveries,
                               std::chrono::milliseconds grace,
                               std::unique_ptr<observability::MetricsServer> metrics_listener) {
    if (!wait_until_settled(*app, *starter, grace)) {
        spdlog::error("Stopping: {} requests still in flight after the {} ms grace; their deliveries go back to the "
                      "queue",
                      starter->running(), grace.count());
        exit_now(kExitGraceExpired);
    }
    // The signal's drain action holds shares of the starter and the stream: it goes first, so
    // that each is destroyed here, in this order. A later signal still ends the process at once.
    drain_on_stop_signal({});
    starter.reset();       // joins the idle threads of the delivery tasks
    app.reset();           // stops and joins the background tasks; the last checkpoint events go out
    deliveries.reset();    // closes the consumer's channel
    metrics_listener.reset();  // stops listening once the requests in flight have settled
    spdlog::info("Stopped: every request in flight was settled");
    exit_now(0);
}

// The one broker URL the process uses. Several URLs name nodes of one cluster: the first whose
// node takes the intake declarations is used for everything, and a start fails only when none
// does. One URL is used as it is, its failures reported by the start-up step that meets them.
std::string choose_broker(const AppConfig& config) {
    const auto urls = split_setting_list(config.intent_execution_amqp_url);
    if (urls.size() == 1) return urls.front();
    auto chosen = or_exit_fatally(choose_broker_url(urls, [&config](const std::string& url) -> platform::Status {
        auto consumer = create_intake_consumer(url, config.intent_execution_exchange, config.intent_execution_queue,
                                               config.intent_execution_queue_type);
        if (!consumer) return std::unexpected(consumer.error());
        return {};
    }));
    spdlog::info("Using the broker at {} of the {} given", common::amqp::broker_origin(chosen).value_or(""),
                 urls.size());
    return chosen;
}

// The listener of METRICS_ADDRESS, started before anything else so that a supervisor sees the
// start-up as not ready rather than not there; none for an empty address. An address that cannot
// be bound stops the start.
std::unique_ptr<observability::MetricsServer> start_metrics_listener(
    const std::string& address, const std::shared_ptr<observability::ServiceSignals>& signals) {
    auto& registry = platform::metrics::process_registry();
    platform::metrics::service_metrics();
    platform::metrics::set_age_readers([signals] { return signals->blockhash_age_seconds(); },
                                       [signals] { return signals->tip_floor_age_seconds(); });
    platform::metrics::register_process_metrics(registry);
    if (address.empty()) return nullptr;
    auto listen = or_exit_fatally(observability::parse_listen_address(address));
    auto server = observability::MetricsServer::start(listen, signals, registry);
    if (!server) exit_fatally("METRICS_ADDRESS: " + server.error().message);
    spdlog::info("Serving /metrics, /healthz and /readyz on port {}", listen.port);
    return std::move(*server);
}

}  // namespace

void exit_fatally(std::string_view text) {
    write_to_stderr(text);
    std::_Exit(kExitFatal);
}

void exit_with_error(std::string_view description) {
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(stdout);
    write_to_stderr(std::string("Error: ") + std::string(description));
    std::_Exit(kExitRunFailed);
}

void run_service(AppConfig config) {
    const std::uint64_t grace_ms = std::min<std::uint64_t>(config.shutdown_grace_ms, kLongestGraceMs);
    AppTimings timings;
    timings.signals = std::make_shared<observability::ServiceSignals>(timings.time, config.keeper_min_balance_lamports);
    auto metrics_listener = start_metrics_listener(config.metrics_address, timings.signals);
    config.intent_execution_amqp_url = choose_broker(config);
    // The checkpoint channel and the clients, up to the signature-service client.
    auto app = std::make_shared<App>(or_exit_fatally(App::create(Settings::from(std::move(config)), timings)));
    // The crafting client is made only once the first block engine named its tip accounts.
    app->signals()->set_tip_accounts_loaded();
    const Settings& settings = app->settings();
    auto intake_consumer = or_exit_fatally(create_intake_consumer(settings.intent_execution_amqp_url,
                                                                  settings.intent_execution_exchange,
                                                                  settings.intent_execution_queue,
                                                                  settings.intent_execution_queue_type));
    auto requeue_publisher = or_exit_fatally(common::clients::AmqpPublisher::create(
        settings.intent_execution_amqp_url, settings.intent_execution_exchange, common::amqp::ExchangeKind::direct(),
        deduplication_arguments()));
    if (auto started = app->start_background_tasks(); !started) exit_fatally(started.error().message);
    log_what_it_connected_to(settings);

    spdlog::info("Starting to consume from intent execution queue for chain: {}", kChainId);
    // Warms the epoch cache; a failed read is logged by the client and changes nothing here.
    (void)app->solana_rpc_client().get_merkle_root_state_epoch();
    // A body over the request cap is never held: the stream reads and drops it, and the loop logs
    // and acknowledges it like any body that is no request.
    auto stream = intake_consumer.start_consuming(kIntakePrefetchCount,
                                                  common::transaction_execution_struct::kMaxRequestBody);
    if (!stream) exit_with_error(stream.error().message);
    app->signals()->set_consumer_attached(true);

    const CheckpointEventsSender checkpoint_events_tx = app->checkpoint_events_sender();
    auto backoff = std::make_shared<RetryBackoff>();
    auto services = std::make_shared<const DeliveryServices>(DeliveryServices{
        .process = process_with(app, backoff),
        .republish = republish_through(std::move(requeue_publisher)),
        .checkpoint_sender = checkpoint_events_tx,
        .backoff = backoff,
        .time = app->time(),
    });
    auto starter = std::make_shared<DeliveryTaskStarter>(std::move(services), kIntakePrefetchCount);
    auto deliveries = std::make_shared<common::amqp::DeliveryStream>(std::move(*stream));
    auto draining = std::make_shared<std::atomic<bool>>(false);
    drain_on_stop_signal([deliveries, starter, draining, signals = app->signals()] {
        draining->store(true);
        signals->set_consumer_attached(false);
        spdlog::info("Stop requested: no more deliveries are taken; the requests in flight run to their end");
        deliveries->cancel();
        // A delivery waiting out its back-off is left unacknowledged at once, for the broker to
        // hand out again once this process is gone.
        starter->stop();
    });
    const platform::Error cause = run_intake_consume_loop(
        read_delivery_stream(deliveries),
        [&starter, &draining](TransactionExecutionRequest request, std::unique_ptr<DeliverySettlement> settlement) {
            if (draining->load()) {
                put_back(*settlement);
                return;
            }
            starter->start(std::move(request), std::move(settlement));
        });
    app->signals()->set_consumer_attached(false);
    if (!draining->load()) {
        app->signals()->loop_ended("consume loop");
        // Deliveries waiting to be republished belong to the channel that went: they stay
        // unacknowledged and the broker hands them out again.
        starter->stop();
        // The stream ends only when the broker took it away: a supervisor must see a failure.
        exit_with_error("intake delivery stream ended: " + cause.message);
    }
    finish_drain(std::move(app), std::move(starter), std::move(deliveries), std::chrono::milliseconds(grace_ms),
                 std::move(metrics_listener));
}

}  // namespace quillon::runtime
