/*
 * Publishes messages to an exchange through the connection the publisher holds. Creation sets up
 * that connection and declares the exchange, handing failures back unlogged. A publication then
 * sends, counts the outcome under the exchange's name and, on failure, logs and returns one text.
 * Waiting for the broker's confirmation or not changes only which send call is made.
 */
#include "common/clients/amqp_publisher.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/service_metrics.hpp"

namespace common::clients {

namespace {

std::unexpected<platform::Error> startup_failure(std::string_view what, const platform::Error& cause) {
    // Keeps the cause's code, so a caller can still tell kinds of failure apart once the text is
    // wrapped.
    return platform::fail(fmt::format("[AmqpPublisherClient] {}: {}", what, cause.message), cause.code);
}

// Logged here once; callers embed the returned text in their own lines.
std::unexpected<platform::Error> publication_failure(const platform::Error& cause) {
    std::string line = platform::due_to("[AmqpPublisherClient] Failed to publish message to amqp", cause.message);
    // Logged before the return below moves the string away. Passed as an argument, not as the
    // format, so braces in the cause are not read as placeholders.
    spdlog::error("{}", line);
    return platform::fail(std::move(line), cause.code);
}

// Each publication counted by its exchange (a name from the settings) and whether the broker took it.
void count_publication(const std::string& exchange, bool published) {
    platform::metrics::service_metrics().broker_publications.with({exchange, published ? "published" : "failed"}).add();
}

}  // namespace

platform::Result<AmqpPublisher> AmqpPublisher::create(std::string url, std::string exchange,
                                                      const amqp::ExchangeKind& kind,
                                                      const amqp::FieldTable& arguments) {
    // No queue name is given, since publishing needs only the exchange.
    auto connection = amqp::AmqpConnection::create(std::move(url), std::move(exchange), std::nullopt);
    if (!connection) return startup_failure("Failed to establish amqp connection", connection.error());
    if (auto declared = connection->create_exchange(kind, arguments); !declared) {
        return startup_failure("Failed to declare exchange", declared.error());
    }
    return AmqpPublisher(std::move(*connection));
}

platform::Status AmqpPublisher::publish_message(std::optional<std::string_view> routing_key,
                                                platform::ByteView payload,
                                                const amqp::MessageProperties& properties) const {
    auto published = connection_.publish_message(routing_key.value_or(""), payload, properties);
    // Counted before the error check, so that failures are counted too. Success here does not mean
    // the broker has confirmed the message.
    count_publication(connection_.exchange(), published.has_value());
    if (!published) return publication_failure(published.error());
    return {};
}

platform::Status AmqpPublisher::publish_message_confirmed(std::optional<std::string_view> routing_key,
                                                          platform::ByteView payload,
                                                          const amqp::MessageProperties& properties) const {
    auto published = connection_.publish_message_confirmed(routing_key.value_or(""), payload, properties);
    // A message the broker refuses counts as failed here, while publish_message, which does not
    // wait, can count it as published.
    count_publication(connection_.exchange(), published.has_value());
    if (!published) return publication_failure(published.error());
    return {};
}

platform::Status AmqpPublisher::publish(std::optional<std::string_view> routing_key, platform::ByteView payload,
                                        Confirmation confirmation) const {
    return confirmation == Confirmation::awaited ? publish_message_confirmed(routing_key, payload)
                                                 : publish_message(routing_key, payload);
}

}  // namespace common::clients
