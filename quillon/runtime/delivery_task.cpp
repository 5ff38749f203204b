#include "quillon/runtime/delivery_task.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/service_metrics.hpp"
#include "platform/uuid.hpp"
#include "quillon/processor/request_kinds.hpp"
#include "quillon/helpers/diagnostic_event_helper.hpp"
#include "quillon/intake_consumer.hpp"
#include "quillon/runtime/request_log_name.hpp"
#include "solana/pubkey.hpp"

namespace quillon::runtime {

namespace events = common::shared_structs::checkpoint_event_struct;
namespace spans = helpers::diagnostic_event_helper;
using events::EventName;
using events::MinimalIntentEngineEventAttributes;

TraceNames trace_names(TransactionExecutionRequestType type) {
    const auto& kind = processor::request_kind(type);
    return TraceNames{type, events::display(kind.requested), events::display(kind.job)};
}

platform::Status AckerSettlement::ack() { return acker_.ack({.multiple = false}); }

platform::Status AckerSettlement::reject_with_requeue() {
    return acker_.nack({.multiple = false, .requeue = true});
}

common::amqp::MessageProperties republish_properties(std::span<const std::string> announced) {
    common::amqp::MessageProperties properties;
    properties.delivery_mode = 2;  // persistent
    if (announced.empty()) return properties;
    const auto kept = announced.last(std::min(announced.size(), kMaxAnnouncedSignatures));
    properties.headers = common::amqp::FieldTable{{std::string(kAnnouncedSignaturesHeader), fmt::format("{}", fmt::join(kept, ","))}};
    return properties;
}

std::vector<std::string> announced_signatures_of(const common::amqp::FieldTable& headers) {
    std::vector<std::string> signatures;
    const auto found = headers.find(kAnnouncedSignaturesHeader);
    if (found == headers.end()) return signatures;
    const auto* text = std::get_if<std::string>(&found->second);
    if (text == nullptr) return signatures;
    std::string_view rest = *text;
    while (!rest.empty() && signatures.size() < kMaxAnnouncedSignatures) {
        const auto comma = rest.find(',');
        const auto piece = rest.substr(0, comma);
        // Anything but a signature is dropped: the header is outside input.
        if (solana::Signature::from_base58(piece)) signatures.emplace_back(piece);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return signatures;
}

RepublishRequest republish_through(common::clients::AmqpPublisher requeue_publisher) {
    return [publisher = std::move(requeue_publisher)](std::string_view body, std::span<const std::string> announced) {
        return publisher.publish_message_confirmed(chain_routing_key(), platform::as_bytes(body),
                                                   republish_properties(announced));
    };
}

std::string request_log_context(const TransactionExecutionRequest& request, std::string_view job_span_id) {
    return format_request_log_name(request.request_account_address, events::display(trace_names(request.type).intent),
                                   job_span_id);
}

std::string_view kind_label(TransactionExecutionRequestType type) {
    switch (type) {
        case TransactionExecutionRequestType::Swap: return "swap";
        case TransactionExecutionRequestType::Withdrawal: return "withdrawal";
        case TransactionExecutionRequestType::Claim: return "claim";
        case TransactionExecutionRequestType::Sweep: return "sweep";
    }
    // Every kind has its case above (the switch warning keeps it so); the intake admits no other.
    std::unreachable();
}

namespace {

namespace metrics = platform::metrics;

// One settled delivery: its count and the seconds since it arrived.
void count_settled(const TransactionExecutionRequest& request, std::string_view outcome,
                   platform::MonotonicClock::time_point arrived, const DeliveryServices& services) {
    const auto kind = kind_label(request.type);
    const std::chrono::duration<double> took = services.time.monotonic() - arrived;
    auto& m = metrics::service_metrics();
    m.requests_settled.with({kind, outcome}).add();
    m.request_settle_seconds.with({kind, outcome}).observe(took.count());
}

// Counts the delivery in flight while it lives.
struct InFlight {
    InFlight() { metrics::service_metrics().deliveries_in_flight.add(1); }
    ~InFlight() { metrics::service_metrics().deliveries_in_flight.add(-1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// The open spans of one delivery and the attributes they are closed with.
struct DeliveryTrace {
    GenericOtelEventPayload root;
    GenericOtelEventPayload job;
    MinimalIntentEngineEventAttributes attributes;
};

DeliveryTrace open_trace(const TransactionExecutionRequest& request, const std::string& job_span_id,
                         std::int64_t now_ms) {
    const TraceNames names = trace_names(request.type);
    const std::string& address = request.request_account_address;
    return DeliveryTrace{
        spans::get_root_otel_event_payload(address, names.intent, request.absolute_start_time_ms, names.root_name),
        spans::get_job_otel_event_payload(address, job_span_id, names.job_name, names.intent, now_ms),
        spans::get_minimal_intent_engine_attributes(address, names.intent, request.halvora_tx_hash, std::nullopt),
    };
}

void send_spans(const DeliveryServices& services, std::vector<GenericOtelEventPayload> spans,
                std::string_view failure_text) {
    if (auto sent = services.checkpoint_sender.send(std::move(spans)); !sent) {
        spdlog::error("{}", platform::due_to(failure_text, sent.error().message));
    }
}

// A success or a terminal outcome: acknowledged first, then its spans are closed and sent.
void settle_outcome(const processor::ExecutionOutcome& outcome, DeliveryTrace trace, DeliverySettlement& settlement,
                    const DeliveryServices& services) {
    if (auto acked = settlement.ack(); acked) {
        spdlog::info("Successfully ACK message from intent execution queue");
    } else {
        spdlog::error("{}", platform::due_to("Failed to ACK message from intent execution queue", acked.error().message));
    }
    trace.job.ended_at_ms = services.time.wall_ms();
    trace.attributes.external_chain_tx_hash = outcome.external_chain_tx_hash;
    trace.job.attributes = events::to_json(trace.attributes);
    std::vector<GenericOtelEventPayload> closed{std::move(trace.job)};
    if (outcome.is_trace_terminating) {
        trace.root.ended_at_ms = services.time.wall_ms();
        trace.root.error = outcome.termination_reason;
        trace.root.is_trace_terminating = true;
        trace.root.attributes = events::to_json(trace.attributes);
        closed.push_back(std::move(trace.root));
    }
    send_spans(services, std::move(closed), "[Event] Failed to send executed intent event to publisher");
}

// A retriable failure's job span, with its text logged.
void report_failure(const platform::Error& error, DeliveryTrace trace, const DeliveryServices& services) {
    std::string text = platform::due_to("Failed to process intent execution message from queue", error.message);
    spdlog::error("error_message={}", text);
    trace.job.ended_at_ms = services.time.wall_ms();
    trace.job.error = std::move(text);
    trace.job.attributes = events::to_json(trace.attributes);
    send_spans(services, {std::move(trace.job)}, "[Event] Failed to send failed intent execution event to publisher");
}

// The request goes back to the tail of the queue, and only a republish the broker has taken over
// lets the delivery go.
void requeue(const TransactionExecutionRequest& request, DeliverySettlement& settlement,
             const DeliveryServices& services) {
    const std::string body = common::transaction_execution_struct::write_json(request);
    if (auto republished = services.republish(body, request.announced_signatures); !republished) {
        spdlog::error("Failed to publish intent execution payload back to the end of the queue due to: {}. "
                      "Nacking message from the queue",
                      republished.error().message);
        if (auto rejected = settlement.reject_with_requeue(); !rejected) {
            spdlog::error("{}",
                          platform::due_to("Failed to NACK message from intent execution queue", rejected.error().message));
        }
        return;
    }
    metrics::service_metrics().republishes.add();
    if (auto acked = settlement.ack(); acked) {
        spdlog::info("Successfully republished intent execution payload to the back of the queue");
    } else {
        spdlog::error("{}", platform::due_to("Failed to ACK message from intent execution queue", acked.error().message));
    }
}

// A retriable failure: the job span reports it, the back-off is waited out, then the request is
// requeued.
void settle_failure(const TransactionExecutionRequest& request, const platform::Error& error, DeliveryTrace trace,
                    DeliverySettlement& settlement, const DeliveryServices& services, std::stop_token stop,
                    platform::MonotonicClock::time_point arrived) {
    report_failure(error, std::move(trace), services);
    // The delivery is held meanwhile: its prefetch slot stays taken, so a process whose requests
    // all fail slows its own intake, while the consume loop and the other deliveries go on.
    if (!services.time.pause(services.backoff->failed(), stop)) {
        spdlog::info("Stopped before republishing intent execution payload; the message stays unacknowledged");
        return;
    }
    requeue(request, settlement, services);
    count_settled(request, metrics::outcome::retried, arrived, services);
}

// The text of a failure thrown where a result was expected.
std::string thrown_text(std::string_view what) {
    try {
        throw;
    } catch (const std::exception& failure) {
        return fmt::format("{} threw: {}", what, failure.what());
    } catch (...) {
        return fmt::format("{} threw", what);
    }
}

// Processing, with a failure it throws (memory, a format error, a thread it could not start)
// turned into a retriable failure of the delivery: it is reported and republished like any other,
// instead of ending the process from a detached thread.
platform::Result<processor::ExecutionOutcome> process_guarded(const DeliveryServices& services,
                                                             TransactionExecutionRequest& request,
                                                             const std::string& job_span_id, std::stop_token stop) {
    try {
        return services.process(request, job_span_id, std::move(stop));
    } catch (...) {
        return platform::fail_internal(thrown_text("Processing the request"));
    }
}

// A delivery whose task thread could not start: a retriable failure, settled on the caller's thread.
void settle_unstarted(const TransactionExecutionRequest& request, DeliverySettlement& settlement,
                      const DeliveryServices& services, const std::string& cause) {
    const std::string job_span_id = platform::uuid_v4();
    const platform::ScopedLogContext named(request_log_context(request, job_span_id));
    // Settled at once: this runs on the consume loop's thread, which must never wait out a back-off.
    const auto arrived = services.time.monotonic();
    report_failure(platform::Error(cause, platform::ErrorCode::internal), open_trace(request, job_span_id, services.time.wall_ms()), services);
    requeue(request, settlement, services);
    count_settled(request, metrics::outcome::retried, arrived, services);
}

}  // namespace

void process_delivery_in_background(TransactionExecutionRequest request,
                                    std::unique_ptr<DeliverySettlement> settlement,
                                    const DeliveryServices& services, std::stop_token stop) {
    // The task's own thread boundary: nothing thrown here may end the process.
    try {
        const InFlight in_flight;
        const auto arrived = services.time.monotonic();
        const std::string job_span_id = platform::uuid_v4();
        const platform::ScopedLogContext named(request_log_context(request, job_span_id));
        DeliveryTrace trace = open_trace(request, job_span_id, services.time.wall_ms());
        auto outcome = process_guarded(services, request, job_span_id, stop);
        if (!outcome) {
            settle_failure(request, outcome.error(), std::move(trace), *settlement, services, std::move(stop), arrived);
            return;
        }
        // Only a request carried out shows that its dependencies answer again; a terminal outcome
        // may have been decided by the request's own bytes alone.
        if (!outcome->is_trace_terminating) services.backoff->succeeded();
        settle_outcome(*outcome, std::move(trace), *settlement, services);
        count_settled(request, outcome->is_trace_terminating ? metrics::outcome::terminal : metrics::outcome::landed,
                      arrived, services);
    } catch (...) {
        spdlog::error("{}", thrown_text("A delivery task"));
    }
}

void spawn_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

DeliveryTaskStarter::DeliveryTaskStarter(std::shared_ptr<const DeliveryServices> services, std::size_t limit,
                                         SpawnThread spawn)
    : services_(std::move(services)), limit_(limit), slots_(std::make_shared<Slots>()), spawn_(std::move(spawn)) {
    if (spawn_) return;
    pool_ = std::make_unique<platform::WorkerPool>(limit_);
    spawn_ = [pool = pool_.get()](std::function<void()> body) {
        pool->submit([body = std::move(body)](std::stop_token) { body(); });
    };
}

DeliveryTaskStarter::~DeliveryTaskStarter() {
    // Tasks waiting out a back-off end at once, leaving their deliveries to the broker; the pool
    // then waits for every task, so none runs on after the starter.
    stop();
    pool_.reset();
}

void DeliveryTaskStarter::start(TransactionExecutionRequest request,
                                std::unique_ptr<DeliverySettlement> settlement) const {
    {
        std::unique_lock lock(slots_->mutex);
        slots_->freed.wait(lock, [&] { return slots_->running < limit_; });
        ++slots_->running;
    }
    const auto release = [](Slots& slots) {
        {
            std::lock_guard lock(slots.mutex);
            --slots.running;
        }
        slots.freed.notify_one();
    };
    // Held apart from the thread's body, so that a thread that cannot start leaves the delivery
    // here to be settled.
    struct Work {
        TransactionExecutionRequest request;
        std::unique_ptr<DeliverySettlement> settlement;
    };
    auto work = std::make_shared<Work>(Work{std::move(request), std::move(settlement)});
    try {
        // The task holds the shared services and slots itself: a spawned thread is never joined,
        // and the process may end while it runs.
        spawn_([services = services_, slots = slots_, stop = stop_->get_token(), work, release] {
            process_delivery_in_background(std::move(work->request), std::move(work->settlement), *services, stop);
            release(*slots);
        });
    } catch (...) {
        release(*slots_);
        const std::string cause = thrown_text("Starting the delivery task");
        try {
            settle_unstarted(work->request, *work->settlement, *services_, cause);
        } catch (...) {
            spdlog::error("{}", thrown_text("Settling a delivery whose task did not start"));
        }
    }
}

std::size_t DeliveryTaskStarter::running() const {
    std::lock_guard lock(slots_->mutex);
    return slots_->running;
}

}  // namespace quillon::runtime
