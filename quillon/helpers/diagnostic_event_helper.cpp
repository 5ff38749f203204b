/*
 * Fills the span and attribute records of a request's diagnostic trace from plain arguments. The
 * spans form a tree through their ids alone: the root's id is computed from address and intent, a
 * job computes the same id again as its parent, and a step takes whatever parent id it is handed.
 * Nothing is kept between calls, so a job span can be built without the root span at hand.
 */
#include "quillon/helpers/diagnostic_event_helper.hpp"

#include "platform/runtime.hpp"
#include "platform/uuid.hpp"
#include "quillon/chain.hpp"

namespace quillon::helpers::diagnostic_event_helper {

namespace events = common::shared_structs::checkpoint_event_struct;

namespace {
constexpr std::uint32_t kEmployeeId = 2;
}  // namespace

// Joined without a separator: address "Abc" and an intent shown as "X" give "AbcX". The root and
// job builders both call this, so the link between them holds only while neither forms the id by
// itself.
std::string root_span_id(std::string_view request_account_address, EventIntent intent) {
    std::string id(request_account_address);
    id += events::display(intent);
    return id;
}

GenericOtelEventPayload get_root_otel_event_payload(std::string_view request_account_address, EventIntent intent,
                                                    std::int64_t started_at_ms, std::string_view name) {
    GenericOtelEventPayload span;
    span.span_id = root_span_id(request_account_address, intent);
    span.started_at_ms = started_at_ms;
    span.name = std::string(name);
    return span;
}

// Address, span id and name are all string_view, so swapped arguments still compile and hang the
// job under a root that does not exist. Steps belong to this job only if they are given the same
// span_id as their parent.
GenericOtelEventPayload get_job_otel_event_payload(std::string_view request_account_address, std::string_view span_id,
                                                   std::string_view name, EventIntent intent,
                                                   std::int64_t started_at_ms) {
    GenericOtelEventPayload span;
    span.span_id = std::string(span_id);
    span.parent_span_id = root_span_id(request_account_address, intent);
    span.started_at_ms = started_at_ms;
    span.name = std::string(name);
    return span;
}

GenericOtelEventPayload get_micro_step_otel_event_payload(std::string_view parent_span_id,
                                                          std::int64_t started_at_ms, std::int64_t ended_at_ms,
                                                          std::string_view name, std::optional<std::string> error) {
    GenericOtelEventPayload span;
    // A random id lets the same step recur under one parent without two spans sharing an identity.
    span.span_id = platform::uuid_v4();
    span.parent_span_id = std::string(parent_span_id);
    span.started_at_ms = started_at_ms;
    span.ended_at_ms = ended_at_ms;
    span.name = std::string(name);
    span.error = std::move(error);
    return span;
}

MinimalIntentEngineEventAttributes get_minimal_intent_engine_attributes(
    std::string_view request_account_address, EventIntent intent, std::optional<std::string> halvora_tx_hash,
    std::optional<std::string> external_chain_tx_hash) {
    MinimalIntentEngineEventAttributes attributes;
    attributes.request_account_address = std::string(request_account_address);
    attributes.intent = intent;
    attributes.done_by = std::string(events::display(events::MicroserviceName::QuillonService));
    attributes.employee_id = kEmployeeId;
    // Either hash may be absent; nullopt is passed on as it is.
    attributes.halvora_tx_hash = std::move(halvora_tx_hash);
    attributes.external_chain_tx_hash = std::move(external_chain_tx_hash);
    attributes.external_chain_id = kChainId;
    return attributes;
}

}  // namespace quillon::helpers::diagnostic_event_helper
