#pragma once

#include <optional>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace common::clients {

// Whether a publication returns only once the broker has taken the message over.
enum class Confirmation { not_awaited, awaited };

// The one thing the processor and the sending client ask of the broker: bytes put on an exchange
// under a routing key. The broker's publisher is one; tests hand in one that records instead.
class MessagePublisher {
public:
    virtual ~MessagePublisher() = default;

    // An absent routing key is the empty one. A failure's text is the publisher's own.
    virtual platform::Status publish(std::optional<std::string_view> routing_key, platform::ByteView payload,
                                     Confirmation confirmation) const = 0;
};

}  // namespace common::clients
