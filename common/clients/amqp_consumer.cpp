/*
 * Builds a consumer in a fixed order, connection, exchange, queue, then binding, and stops at the
 * first step that fails, so a caller gets either a bound consumer or an error. The connection
 * object carries the exchange and queue names between steps and is moved into the consumer at the
 * end. Consuming starts separately, through that same connection.
 */
#include "common/clients/amqp_consumer.hpp"

#include <fmt/format.h>

namespace common::clients {

namespace {

std::unexpected<platform::Error> startup_failure(std::string_view what, const platform::Error& cause) {
    // Passes on the cause's message but not its code.
    return platform::fail_internal(fmt::format("[AmqpConsumerClient] {}: {}", what, cause.message));
}

}  // namespace

platform::Result<AmqpConsumer> AmqpConsumer::create(std::string url, std::string exchange,
                                                    const amqp::ExchangeKind& kind, std::string queue,
                                                    const std::string& routing_key,
                                                    const amqp::FieldTable& arguments,
                                                    const std::optional<amqp::FieldTable>& queue_arguments) {
    auto connection = amqp::AmqpConnection::create(std::move(url), std::move(exchange), std::move(queue));
    if (!connection) return startup_failure("Failed to establish amqp connection", connection.error());
    if (auto declared = connection->create_exchange(kind, arguments); !declared) {
        return startup_failure("Failed to declare exchange", declared.error());
    }
    // A queue table that is present but empty still replaces the shared arguments; an absent one
    // falls back to them.
    if (auto created = connection->create_queue(queue_arguments.value_or(arguments)); !created) {
        return startup_failure("Failed to create consumer queue", created.error());
    }
    // Binding comes last because the broker must already know both the exchange and the queue.
    if (auto bound = connection->bind_queue(routing_key, arguments); !bound) {
        return platform::fail_internal(fmt::format("[AmqpConsumerClient] Failed to bind queue: {} to routing key: {}",
                                          connection->queue(), routing_key));
    }
    return AmqpConsumer(std::move(*connection));
}

platform::Result<amqp::DeliveryStream> AmqpConsumer::start_consuming(std::uint16_t prefetch_count,
                                                                      std::size_t max_body) const {
    return connection_.get_consumer(prefetch_count, max_body);
}

}  // namespace common::clients
