#pragma once

#include <cstdint>
#include <string>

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

// The intake topology: the direct exchange, the durable queue and their binding under the chain's
// routing key, each with the deduplication arguments. Any failure is fatal to the service.
platform::Result<common::clients::AmqpConsumer> create_intake_consumer(const std::string& url,
                                                                       const std::string& exchange,
                                                                       const std::string& queue);

// The prefetch window of the intake consumer: at most this many requests run at once.
inline constexpr std::uint16_t kIntakePrefetchCount = 50;

}  // namespace quillon
