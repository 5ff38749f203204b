#pragma once

// Builders of the three kinds of checkpoint span (root, job, step) and their attributes.
// None fails; they read only the random source, and take the times they carry from the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/shared_structs/checkpoint_event_struct.hpp"

namespace quillon::helpers::diagnostic_event_helper {

using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::checkpoint_event_struct::MinimalIntentEngineEventAttributes;

// The identity of a request's root span: the address followed by the intent's display form.
// The same for every attempt at the same request.
std::string root_span_id(std::string_view request_account_address, EventIntent intent);

// Open root span (no parent, ended_at_ms 0) started at the given time.
GenericOtelEventPayload get_root_otel_event_payload(std::string_view request_account_address, EventIntent intent,
                                                    std::int64_t started_at_ms, std::string_view name);

// Open job span with the caller's identity, child of the request's root span, started at the
// given time.
GenericOtelEventPayload get_job_otel_event_payload(std::string_view request_account_address, std::string_view span_id,
                                                   std::string_view name, EventIntent intent,
                                                   std::int64_t started_at_ms);

// Closed step span with a fresh random identity, started and ended at the given times.
GenericOtelEventPayload get_micro_step_otel_event_payload(std::string_view parent_span_id,
                                                          std::int64_t started_at_ms, std::int64_t ended_at_ms,
                                                          std::string_view name, std::optional<std::string> error);

// done_by "quillon-service", employee_id 2, external_chain_id 900.
MinimalIntentEngineEventAttributes get_minimal_intent_engine_attributes(
    std::string_view request_account_address, EventIntent intent, std::optional<std::string> halvora_tx_hash,
    std::optional<std::string> external_chain_tx_hash);

}  // namespace quillon::helpers::diagnostic_event_helper
