#pragma once

// The sandbox's own plain AMQP connection: it looks at the broker from outside the service
// (exclusive queues bound to the service's exchanges, passive declares for the intake queue's
// consumers) and publishes requests as any producer of the network would.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace sandbox {

struct BrokerMessage {
    std::string consumer_tag;
    std::string body;
};

class BrokerLink {
public:
    // Errors name the broker by host and port only: the URL carries the password.
    static platform::Result<BrokerLink> connect(const std::string& url);
    BrokerLink(BrokerLink&&) noexcept;
    BrokerLink& operator=(BrokerLink&&) noexcept;
    ~BrokerLink();

    // Durable, as the service declares it (the declarations must agree).
    platform::Status declare_exchange(const std::string& exchange, const std::string& type);
    // A fresh exclusive queue bound to `exchange`, consumed without acknowledgements; returns
    // the consumer tag its messages arrive under.
    platform::Result<std::string> watch(const std::string& exchange, const std::string& routing_key);
    // Consumers on a queue; none when the queue does not exist yet.
    std::optional<std::uint32_t> consumers(const std::string& queue);
    platform::Status publish(const std::string& exchange, const std::string& routing_key, const std::string& body);
    // The next message of any watched queue, or nothing after `wait`.
    platform::Result<std::optional<BrokerMessage>> next(std::chrono::milliseconds wait);

    struct State;

private:
    explicit BrokerLink(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace sandbox
