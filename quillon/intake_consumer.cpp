/*
 * Prepares the argument tables and routing key under which the intake exchange, queue and binding
 * are declared, and picks a broker URL from a list. The queue's table is built from the shared
 * one, so a change to the deduplication arguments reaches all three declarations. Picking a URL is
 * separate and leaves the connecting to its callback.
 */
#include "quillon/intake_consumer.hpp"

#include <fmt/format.h>

namespace quillon {

std::string chain_routing_key() { return std::string(kChainIdText); }

// RabbitMQ refuses to redeclare an existing exchange or queue with different arguments, so a new
// value here clashes with what is already declared on a running broker.
common::amqp::FieldTable deduplication_arguments() {
    return {
        {"x-message-deduplication", true},
        {"x-cache-size", std::int64_t{10000}},
        {"x-cache-ttl", std::int64_t{60000}},
    };
}

common::amqp::FieldTable intake_queue_arguments(const std::string& queue_type) {
    auto arguments = deduplication_arguments();
    if (!queue_type.empty()) arguments.emplace("x-queue-type", queue_type);
    return arguments;
}

platform::Result<common::clients::AmqpConsumer> create_intake_consumer(const std::string& url,
                                                                       const std::string& exchange,
                                                                       const std::string& queue,
                                                                       const std::string& queue_type) {
    return common::clients::AmqpConsumer::create(url, exchange, common::amqp::ExchangeKind::direct(), queue,
                                                 chain_routing_key(), deduplication_arguments(),
                                                 intake_queue_arguments(queue_type));
}

platform::Result<std::string> choose_broker_url(
    const std::vector<std::string>& urls, const std::function<platform::Status(const std::string& url)>& accepts) {
    std::string failures;
    // Stands only when the list is empty; the error then has this code and an empty message.
    platform::ErrorCode code = platform::ErrorCode::internal;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto accepted = accepts(urls[i]);
        // The first acceptance ends the search: later URLs are not tried and the failures gathered
        // so far are dropped.
        if (accepted) return urls[i];
        code = accepted.error().code;
        if (!failures.empty()) failures += '\n';
        failures += fmt::format("broker {} of {} ({}): {}", i + 1, urls.size(),
                                common::amqp::broker_origin(urls[i]).value_or("not a valid amqp or amqps URL"),
                                accepted.error().message);
    }
    return platform::fail(failures, code);
}

}  // namespace quillon
