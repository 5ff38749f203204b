#include "quillon/background/checkpoint_events_publisher.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/runtime.hpp"

namespace quillon::background {

namespace checkpoint = common::shared_structs::checkpoint_event_struct;

std::optional<std::vector<std::vector<GenericOtelEventPayload>>> receive_checkpoint_event_lists(
    CheckpointEventsReceiver& receiver, std::size_t limit, std::stop_token stop) {
    if (limit == 0) return std::vector<std::vector<GenericOtelEventPayload>>{};
    auto first = receiver.recv(stop);
    if (!first) return std::nullopt;
    std::vector<std::vector<GenericOtelEventPayload>> lists;
    lists.push_back(std::move(*first));
    for (auto& list : receiver.try_recv_many(limit - 1)) lists.push_back(std::move(list));
    return lists;
}

platform::Result<std::string> serialize_checkpoint_event(const GenericOtelEventPayload& payload) {
    // The writer replaces bytes that are not UTF-8 instead of failing; only running out of
    // memory is left, and that must cost one record, not the task.
    try {
        return checkpoint::write_json(payload);
    } catch (const std::exception& error) {
        return platform::fail_internal(error.what());
    }
}

namespace {

void publish_checkpoint_event(const common::clients::AmqpPublisher& publisher, const GenericOtelEventPayload& payload) {
    auto text = serialize_checkpoint_event(payload);
    if (!text) {
        spdlog::warn("Failed to serialize checkpoint event payload to string due to: {}", text.error().message);
        return;
    }
    // The publisher has logged its own line already; this one says what was lost.
    if (auto published = publisher.publish_message(std::nullopt, platform::as_bytes(*text)); !published) {
        spdlog::error("Failed to publish checkpoint events payload to rabbitmq due to: {}",
                      published.error().message);
    }
}

}  // namespace

void start_checkpoint_events_publisher(common::clients::AmqpPublisher checkpoint_publisher,
                                       CheckpointEventsReceiver receiver, std::stop_token stop,
                                       const platform::TimeSource& time) {
    spdlog::info("Starting checkpoint events publisher task");
    // A failure thrown while publishing is logged and the task goes on after a pause: the events
    // of every later request still go out.
    platform::run_restarting("Checkpoint events publisher", kPublisherRestartPause, time, stop, [&] {
        while (auto lists = receive_checkpoint_event_lists(receiver, kCheckpointListsPerCycle, stop)) {
            // A stop is taken between batches: a drain stops the task once the channel is empty,
            // and the batch taken last must still go out.
            for (const auto& list : *lists) {
                for (const auto& payload : list) publish_checkpoint_event(checkpoint_publisher, payload);
            }
            if (stop.stop_requested()) return;
        }
    });
}

}  // namespace quillon::background
