#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/amqp.hpp"
#include "platform/error.hpp"

namespace common::clients {

// Reads one queue. Creating it declares the exchange and the queue and binds them, all with the
// same arguments unless the queue is given arguments of its own; starting it gives the delivery
// stream.
class AmqpConsumer {
public:
    // Every failure is fatal to the service. Texts: "[AmqpConsumerClient] Failed to establish
    // amqp connection: {cause}", "[AmqpConsumerClient] Failed to declare exchange: {cause}",
    // "[AmqpConsumerClient] Failed to create consumer queue: {cause}" and, without the cause,
    // "[AmqpConsumerClient] Failed to bind queue: {queue} to routing key: {routing_key}".
    static platform::Result<AmqpConsumer> create(std::string url, std::string exchange,
                                                 const amqp::ExchangeKind& kind, std::string queue,
                                                 const std::string& routing_key,
                                                 const amqp::FieldTable& arguments,
                                                 const std::optional<amqp::FieldTable>& queue_arguments = std::nullopt);

    // Sets the prefetch window and starts consuming with manual acknowledgement; the error of
    // either step comes back unchanged and unlogged. Bodies larger than `max_body` are read and
    // dropped, and delivered without their bytes (see amqp::Delivery).
    platform::Result<amqp::DeliveryStream> start_consuming(
        std::uint16_t prefetch_count, std::size_t max_body = std::numeric_limits<std::size_t>::max()) const;

    const amqp::AmqpConnection& connection() const { return connection_; }

private:
    explicit AmqpConsumer(amqp::AmqpConnection connection) : connection_(std::move(connection)) {}

    amqp::AmqpConnection connection_;
};

}  // namespace common::clients
