#include "quillon/runtime/service.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "common/clients/amqp_publisher.hpp"
#include "quillon/app.hpp"
#include "quillon/intake_consumer.hpp"
#include "quillon/processor/process_message.hpp"
#include "quillon/runtime/delivery_task.hpp"
#include "quillon/runtime/intake_consume_loop.hpp"
#include "quillon/settings.hpp"

namespace quillon::runtime {

namespace {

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
                                                                 const std::string& job_span_id) {
        const CheckpointEventsSender checkpoint_events_tx = app->checkpoint_events_sender();
        processor::ProcessingInputs inputs{job_span_id, app->signature_client(), app->completion_publisher(),
                                           app->crafting_client(), app->sending_client(),
                                           app->solana_rpc_client(), *app->quote_client(),
                                           checkpoint_events_tx, app->time()};
        inputs.outage_backoff = [backoff] { return backoff->failed(); };
        inputs.announced_signatures = &request.announced_signatures;
        return processor::process_message(request, inputs);
    };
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
    // The checkpoint channel and the clients, up to the signature-service client.
    auto app = std::make_shared<App>(or_exit_fatally(App::create(Settings::from(std::move(config)))));
    const Settings& settings = app->settings();
    auto intake_consumer = or_exit_fatally(create_intake_consumer(
        settings.intent_execution_amqp_url, settings.intent_execution_exchange, settings.intent_execution_queue));
    auto requeue_publisher = or_exit_fatally(common::clients::AmqpPublisher::create(
        settings.intent_execution_amqp_url, settings.intent_execution_exchange, common::amqp::ExchangeKind::direct(),
        deduplication_arguments()));
    if (auto started = app->start_background_tasks(); !started) exit_fatally(started.error().message);

    spdlog::info("Starting to consume from intent execution queue for chain: {}", kChainId);
    // Warms the epoch cache; a failed read is logged by the client and changes nothing here.
    (void)app->solana_rpc_client().get_merkle_root_state_epoch();
    // A body over the request cap is never held: the stream reads and drops it, and the loop logs
    // and acknowledges it like any body that is no request.
    auto stream = intake_consumer.start_consuming(kIntakePrefetchCount,
                                                  common::transaction_execution_struct::kMaxRequestBody);
    if (!stream) exit_with_error(stream.error().message);

    const CheckpointEventsSender checkpoint_events_tx = app->checkpoint_events_sender();
    auto backoff = std::make_shared<RetryBackoff>();
    auto services = std::make_shared<const DeliveryServices>(DeliveryServices{
        .process = process_with(app, backoff),
        .republish = republish_through(std::move(requeue_publisher)),
        .checkpoint_sender = checkpoint_events_tx,
        .backoff = backoff,
        .time = app->time(),
    });
    const DeliveryTaskStarter starter(std::move(services), kIntakePrefetchCount);
    const platform::Error cause = run_intake_consume_loop(
        read_delivery_stream(std::make_shared<common::amqp::DeliveryStream>(std::move(*stream))),
        [&starter](TransactionExecutionRequest request, std::unique_ptr<DeliverySettlement> settlement) {
            starter.start(std::move(request), std::move(settlement));
        });
    // Deliveries waiting to be republished belong to the channel that went: they stay
    // unacknowledged and the broker hands them out again.
    starter.stop();
    // The stream ends only when the broker took it away: a supervisor must see a failure.
    exit_with_error("intake delivery stream ended: " + cause.message);
}

}  // namespace quillon::runtime
