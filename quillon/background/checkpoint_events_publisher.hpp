#pragma once

// The checkpoint event channel's only receiver: every span handed to the channel leaves the
// process as one JSON message on the checkpoint exchange.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clients/amqp_publisher.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quillon::background {

using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;

// Items are lists of spans: many senders, this task the one receiver.
using CheckpointEventsChannel = platform::Channel<std::vector<GenericOtelEventPayload>>;
using CheckpointEventsReceiver = CheckpointEventsChannel::Receiver;

// Lists taken per wake-up, so that a burst is worked off without waiting between lists.
inline constexpr std::size_t kCheckpointListsPerCycle = 100;
// Pause before the publisher starts again after a failure thrown while publishing.
inline constexpr std::chrono::seconds kPublisherRestartPause{1};

// Waits until at least one list is queued, then takes every queued list up to `limit` in all, in
// the order sent. None once every sender is gone and the channel is drained, or when `stop` is
// requested.
std::optional<std::vector<std::vector<GenericOtelEventPayload>>> receive_checkpoint_event_lists(
    CheckpointEventsReceiver& receiver, std::size_t limit, std::stop_token stop = {});

// The JSON text of one checkpoint message.
platform::Result<std::string> serialize_checkpoint_event(const GenericOtelEventPayload& payload);

// The task body. Publishes every record of every list, in channel order, as one message with the
// empty routing key and no properties; a record that fails to serialize or publish is logged and
// dropped, never retried. Returns once the channel is closed and drained, or when `stop` is
// requested (checked between records; a publish under way is finished first). A failure thrown
// while publishing is logged, and the task starts again after `restart_pause` of 1 s (tests give a
// pause of their own).
void start_checkpoint_events_publisher(common::clients::AmqpPublisher checkpoint_publisher,
                                       CheckpointEventsReceiver receiver, std::stop_token stop = {},
                                       const platform::Pause& restart_pause = platform::sleep_for);

}  // namespace quillon::background
