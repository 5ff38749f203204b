#pragma once

// Reads the intake queue's deliveries for the rest of the process: every body that parses as a
// request goes to a delivery task of its own; one that does not is logged and acknowledged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/amqp.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "quillon/runtime/delivery_task.hpp"

namespace quillon::runtime {

struct IntakeDelivery {
    platform::Bytes body;
    std::unique_ptr<DeliverySettlement> settlement;
    // The size the broker declared; above body's size when the stream dropped a body over the
    // request cap without holding it.
    std::uint64_t declared_size = 0;
    // The signatures earlier deliveries of the request announced, from the message's headers.
    std::vector<std::string> announced_signatures = {};
};

// The next item of the delivery stream: a delivery, an error of the broker client, or nothing
// once the stream has ended.
using NextIntakeItem = std::function<std::optional<platform::Result<IntakeDelivery>>()>;

// Hands a parsed request and its settlement to a delivery task; returns without waiting for it.
using StartDeliveryTask =
    std::function<void(TransactionExecutionRequest request, std::unique_ptr<DeliverySettlement> settlement)>;

// Runs until the stream ends and returns why it ended: the last error the stream reported, or,
// when it ended without one, that the broker cancelled the consumer. There is no other way out;
// the caller ends the process with it.
platform::Error run_intake_consume_loop(const NextIntakeItem& next, const StartDeliveryTask& start_task);

// The intake consumer's delivery stream as the loop reads it.
NextIntakeItem read_delivery_stream(std::shared_ptr<common::amqp::DeliveryStream> stream);

}  // namespace quillon::runtime
