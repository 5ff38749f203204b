#pragma once

// The work on one intake request from the moment its body parsed until its delivery is settled:
// the request's checkpoint trace (root and job span), processing, and the acknowledgement,
// republish or rejection that its outcome calls for.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <condition_variable>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/amqp.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/worker_pool.hpp"
#include "quillon/checkpoint_events_channel.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "quillon/runtime/retry_backoff.hpp"

namespace quillon::runtime {

using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;

// The intent and the names of a request kind's root and job spans.
struct TraceNames {
    EventIntent intent;
    std::string_view root_name;
    std::string_view job_name;
};

TraceNames trace_names(TransactionExecutionRequestType type);

// Settles one intake delivery on the consumer channel it arrived on; each call waits until the
// broker client reports the outcome.
class DeliverySettlement {
public:
    virtual ~DeliverySettlement() = default;
    virtual platform::Status ack() = 0;
    // A negative acknowledgement that puts the message back in its queue.
    virtual platform::Status reject_with_requeue() = 0;
};

// The broker's own acknowledgement handle of a delivery.
class AckerSettlement final : public DeliverySettlement {
public:
    explicit AckerSettlement(common::amqp::Acker acker) : acker_(std::move(acker)) {}
    platform::Status ack() override;
    platform::Status reject_with_requeue() override;

private:
    common::amqp::Acker acker_;
};

// Processes one request under the given job span id (the parent of every step span). Processing
// adds the signatures it announces to the request's announced ones. `stop` is the task's: a wait
// inside processing that it ends makes the call fail retriable, and the delivery is then left to
// the broker.
using ProcessRequest = std::function<platform::Result<processor::ExecutionOutcome>(
    TransactionExecutionRequest& request, const std::string& job_span_id, std::stop_token stop)>;

// Puts a rewritten request body back on the intake exchange, with the signatures announced so far
// in its headers; succeeds only once the broker has taken the message over.
using RepublishRequest = std::function<platform::Status(std::string_view body, std::span<const std::string> announced)>;

// What every delivery task shares.
// The request kind as the metrics label it: "swap", "withdrawal", "claim", "sweep".
std::string_view kind_label(TransactionExecutionRequestType type);

struct DeliveryServices {
    ProcessRequest process;
    RepublishRequest republish;
    CheckpointEventsSender checkpoint_sender;
    // The wait before a retriable failure is republished grows with the failures in a row of all
    // the process's deliveries; a success brings it back.
    std::shared_ptr<RetryBackoff> backoff = std::make_shared<RetryBackoff>();
    // Where span times are read and that wait is taken; tests take them on a clock of their own.
    platform::TimeSource time = {};
};

// The header of a republished request that carries the signatures its deliveries announced, the
// newest last, joined by ','; at most this many, the newest, are kept.
inline constexpr std::string_view kAnnouncedSignaturesHeader = "x-announced-signatures";
inline constexpr std::size_t kMaxAnnouncedSignatures = 32;

// The properties of a republished request: persistent, so that a broker restart before it is
// consumed again does not drop it; with announced signatures, the header carrying them; nothing
// else is set.
common::amqp::MessageProperties republish_properties(std::span<const std::string> announced = {});

// The announced signatures a delivery's headers carry: the pieces of the header that are
// signatures in base58, at most kMaxAnnouncedSignatures; none without the header.
std::vector<std::string> announced_signatures_of(const common::amqp::FieldTable& headers);

// Republishes through `requeue_publisher` with the chain's routing key, confirmed by the broker:
// a message the broker refuses, returns or loses with its connection is a failure.
RepublishRequest republish_through(common::clients::AmqpPublisher requeue_publisher);

// The name every log line of a delivery carries in front of its text (request_log_name.hpp): the
// request's account address, its kind and the delivery's job span id.
std::string request_log_context(const TransactionExecutionRequest& request, std::string_view job_span_id);

// The delivery task's body: trace, processing, settlement. Never fails and never throws; every
// failure is logged, and a failure thrown by processing is a retriable one. A retriable failure waits out the back-off before its republish, holding its delivery (and so
// its place in the prefetch window); a stop during that wait leaves the delivery unsettled, for
// the broker to hand out again once the consumer's channel goes.
void process_delivery_in_background(TransactionExecutionRequest request,
                                    std::unique_ptr<DeliverySettlement> settlement,
                                    const DeliveryServices& services, std::stop_token stop = {});

// Runs `body` on a thread of its own, detached; throws when the thread cannot be started.
using SpawnThread = std::function<void(std::function<void()> body)>;
void spawn_detached_thread(std::function<void()> body);

// Starts every delivery task beside the caller, on a thread of the starter's own pool (or through
// `spawn` where one is given), so the consume loop never waits for processing. At most `limit`
// tasks exist at once; the broker's prefetch window already keeps the number there, so a start
// waits only for the last moments of a task that has settled its delivery. A task that cannot be
// started is a retriable failure of its delivery, settled on the caller's thread. Destroying the
// starter stops the tasks' back-off waits and waits for the pool's tasks to end.
class DeliveryTaskStarter {
public:
    DeliveryTaskStarter(std::shared_ptr<const DeliveryServices> services, std::size_t limit, SpawnThread spawn = {});
    DeliveryTaskStarter(const DeliveryTaskStarter&) = delete;
    DeliveryTaskStarter& operator=(const DeliveryTaskStarter&) = delete;
    ~DeliveryTaskStarter();

    void start(TransactionExecutionRequest request, std::unique_ptr<DeliverySettlement> settlement) const;

    // Tasks started and not yet ended.
    std::size_t running() const;

    // Ends every back-off wait of the tasks and every wait inside their processing, now and later:
    // their deliveries stay unacknowledged.
    void stop() const { stop_->request_stop(); }

private:
    struct Slots {
        std::mutex mutex;
        std::condition_variable freed;
        std::size_t running = 0;
    };

    std::shared_ptr<const DeliveryServices> services_;
    std::size_t limit_;
    std::shared_ptr<Slots> slots_;
    std::shared_ptr<std::stop_source> stop_ = std::make_shared<std::stop_source>();
    // The threads of the tasks when no `spawn` is given: one per task in flight at most, kept
    // between deliveries instead of made and ended for each.
    std::unique_ptr<platform::WorkerPool> pool_;
    SpawnThread spawn_;
};

}  // namespace quillon::runtime
