#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/amqp.hpp"
#include "common/clients/message_publisher.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace common::clients {

// Publishes messages to one exchange, declared when the publisher is created. Copies share the
// connection pool and are cheap.
class AmqpPublisher final : public MessagePublisher {
public:
    // Builds the pool and declares the exchange (the first contact with the broker). A failure
    // is fatal to the service: its text is "[AmqpPublisherClient] Failed to establish amqp
    // connection: {cause}" or "[AmqpPublisherClient] Failed to declare exchange: {cause}".
    static platform::Result<AmqpPublisher> create(std::string url, std::string exchange,
                                                  const amqp::ExchangeKind& kind,
                                                  const amqp::FieldTable& arguments);

    // A publisher on `connection` whose exchange is taken as declared: no broker contact until
    // the first publication. For code driven without a broker, where a publication may fail.
    static AmqpPublisher on_declared_exchange(amqp::AmqpConnection connection) {
        return AmqpPublisher(std::move(connection));
    }

    // Publishes on a channel of its own (mandatory, not immediate) without awaiting the broker's
    // acceptance; an absent routing key is the empty one. A failure is logged and returned as
    // "[AmqpPublisherClient] Failed to publish message to amqp due to: {cause}".
    platform::Status publish_message(std::optional<std::string_view> routing_key, platform::ByteView payload,
                                     const amqp::MessageProperties& properties = {}) const;

    // As publish_message, but succeeds only once the broker has confirmed the message; a
    // message the broker refuses or returns as unroutable is a failure with the same text.
    platform::Status publish_message_confirmed(std::optional<std::string_view> routing_key,
                                               platform::ByteView payload,
                                               const amqp::MessageProperties& properties = {}) const;

    // publish_message or publish_message_confirmed, without message properties.
    platform::Status publish(std::optional<std::string_view> routing_key, platform::ByteView payload,
                             Confirmation confirmation) const override;

    const amqp::AmqpConnection& connection() const { return connection_; }

private:
    explicit AmqpPublisher(amqp::AmqpConnection connection) : connection_(std::move(connection)) {}

    amqp::AmqpConnection connection_;
};

}  // namespace common::clients
