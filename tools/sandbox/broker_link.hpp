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
    // The URL read from its file (mode 0600: a command line is visible to every user), the line
    // break at its end left out.
    static platform::Result<BrokerLink> connect_with_url_file(const std::string& url_file);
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
    // Persistent unless told otherwise: a request must outlive a broker restart.
    platform::Status publish(const std::string& exchange, const std::string& routing_key, const std::string& body,
                             bool persistent = true);
    // The next message of any watched queue, or nothing after `wait`.
    platform::Result<std::optional<BrokerMessage>> next(std::chrono::milliseconds wait);

    struct State;

private:
    explicit BrokerLink(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The consumer tags the service's events arrive under once `watch_service` has bound them.
struct ServiceWatch {
    std::string checkpoint_tag;
    std::string completion_tag;
};

// Declares the service's checkpoint (fanout) and completion (direct) exchanges as the service does
// and watches both: every checkpoint span, and the completion messages of routing key "900".
platform::Result<ServiceWatch> watch_service(BrokerLink& link, const std::string& checkpoint_exchange,
                                             const std::string& completion_exchange);

// Waits until `queue` has `consumers` consumers, so that every instance shares the work from the
// first request on.
platform::Status wait_for_consumers(BrokerLink& link, const std::string& queue, std::size_t consumers,
                                    std::chrono::seconds within);

}  // namespace sandbox
