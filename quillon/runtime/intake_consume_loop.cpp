/*
 * Pulls items one at a time from a delivery source and gives each one of three ends: a stream
 * error is logged and remembered, a body that cannot be read as a request is logged and
 * acknowledged here, and a parsed request leaves through start_task together with its settlement.
 * The settlement's owner is the one who answers the broker, so the loop answers only for
 * undecodable bodies. An adapter turns the broker client's stream into that source.
 */
#include "quillon/runtime/intake_consume_loop.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "platform/service_metrics.hpp"

namespace quillon::runtime {

namespace {

// An undecodable body can never succeed: it is acknowledged, never retried. The acknowledgement
// is awaited so the next delivery is read only once this one is settled.
void drop_undecodable(IntakeDelivery& delivery, const platform::Error& error) {
    platform::metrics::service_metrics().requests_settled.with({"undecodable", platform::metrics::outcome::terminal}).add();
    spdlog::error("{}", platform::due_to("Failed to deserialize TransactionExecutionRequest struct from amqp payload",
                                         error.message));
    if (auto acked = delivery.settlement->ack(); !acked) {
        spdlog::error("{}", platform::due_to("Failed to ACK intent execution payload for failed payload deserialisation",
                                             acked.error().message));
    }
}

}  // namespace

platform::Error run_intake_consume_loop(const NextIntakeItem& next, const StartDeliveryTask& start_task) {
    std::optional<platform::Error> last_error;
    // An empty optional ends the loop; an item holding an error does not, so reading goes on after
    // it.
    while (auto item = next()) {
        if (!*item) {
            spdlog::error("{}", platform::due_to("Failed to consume message from intent execution queue",
                                                 item->error().message));
            // Kept across later good deliveries, so it is still the reported cause if the stream
            // ends afterwards.
            last_error = item->error();
            continue;
        }
        IntakeDelivery& delivery = **item;
        spdlog::info("Received message from intent execution queue");
        // With 0 bytes held of 5000 declared, the body is refused by its size and never parsed.
        auto request = delivery.declared_size > delivery.body.size()
                           ? platform::Result<TransactionExecutionRequest>(std::unexpected(
                                 common::transaction_execution_struct::body_too_large(delivery.declared_size)))
                           : common::transaction_execution_struct::read_transaction_execution_request(delivery.body);
        if (!request) {
            drop_undecodable(delivery, request.error());
            continue;
        }
        // These come from the message headers, not the body, so parsing cannot have filled them.
        request->announced_signatures = std::move(delivery.announced_signatures);
        start_task(std::move(*request), std::move(delivery.settlement));
    }
    if (last_error) return *last_error;
    return platform::Error("the broker cancelled the consumer", platform::ErrorCode::internal);
}

NextIntakeItem read_delivery_stream(std::shared_ptr<common::amqp::DeliveryStream> stream) {
    // The closure holds a share of the stream, keeping it alive as long as the returned function.
    return [stream = std::move(stream)]() -> std::optional<platform::Result<IntakeDelivery>> {
        auto item = stream->next();
        if (!item) return std::nullopt;
        if (!*item) return std::unexpected(item->error());
        const std::uint64_t declared_size = (*item)->body_size;
        return IntakeDelivery{std::move((*item)->data), std::make_unique<AckerSettlement>(std::move((*item)->acker)),
                              declared_size, announced_signatures_of((*item)->headers)};
    };
}

}  // namespace quillon::runtime
