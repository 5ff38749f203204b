#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/amqp.hpp"
#include "common/clients/amqp_consumer.hpp"
#include "platform/error.hpp"
#include "quillon/chain.hpp"

namespace quillon {

// "900": the routing key of the intake binding and of every republished request.
std::string chain_routing_key();

// The table declared, unchanged, for the intake exchange, the intake queue, their binding and
// the requeue publisher's exchange. No message carries a deduplication header.
common::amqp::FieldTable deduplication_arguments();

// The intake queue's own table: the deduplication arguments, plus `x-queue-type` when the
// operator chose a type. The exchange and the binding keep the deduplication arguments alone.
common::amqp::FieldTable intake_queue_arguments(const std::string& queue_type);

// The intake topology: the direct exchange, the durable queue and their binding under the chain's
// routing key, each with the deduplication arguments (the queue with its type when one is
// chosen). Any failure is fatal to the service.
platform::Result<common::clients::AmqpConsumer> create_intake_consumer(const std::string& url,
                                                                       const std::string& exchange,
                                                                       const std::string& queue,
                                                                       const std::string& queue_type = "");

// The prefetch window of the intake consumer: at most this many requests run at once.
inline constexpr std::uint16_t kIntakePrefetchCount = 50;

// Tries the broker URLs of one cluster in order and gives the first that `accepts` (connects and
// takes the declarations). When none does, the error has one line per URL, naming it by its
// position and host:port, never its credentials; its code is the last URL's.
platform::Result<std::string> choose_broker_url(
    const std::vector<std::string>& urls, const std::function<platform::Status(const std::string& url)>& accepts);

}  // namespace quillon
