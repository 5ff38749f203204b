#include "quillon/intake_consumer.hpp"

namespace quillon {

std::string chain_routing_key() { return std::string(kChainIdText); }

common::amqp::FieldTable deduplication_arguments() {
    return {
        {"x-message-deduplication", true},
        {"x-cache-size", std::int64_t{10000}},
        {"x-cache-ttl", std::int64_t{60000}},
    };
}

platform::Result<common::clients::AmqpConsumer> create_intake_consumer(const std::string& url,
                                                                       const std::string& exchange,
                                                                       const std::string& queue) {
    return common::clients::AmqpConsumer::create(url, exchange, common::amqp::ExchangeKind::direct(), queue,
                                                 chain_routing_key(), deduplication_arguments());
}

}  // namespace quillon
