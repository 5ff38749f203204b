#pragma once

// The checkpoint event channel: the processor's roads, the sending client and the delivery tasks
// hand spans to it without waiting; the checkpoint events publisher is its one receiver and puts
// every span on the broker.

#include <vector>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/runtime.hpp"

namespace quillon {

// Each message is one list of spans.
using CheckpointEventsChannel =
    platform::Channel<std::vector<common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload>>;
using CheckpointEventsSender = CheckpointEventsChannel::Sender;
using CheckpointEventsReceiver = CheckpointEventsChannel::Receiver;

}  // namespace quillon
