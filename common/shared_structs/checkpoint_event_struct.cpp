/*
 * Turns checkpoint events, their attributes and the related enum values into text and JSON. Most
 * enum texts come from arrays indexed by the enum's numeric value, so array order and enum order
 * are tied together. Attributes become a JSON value that fits the payload's attributes member, and
 * the payload itself can be turned into a JSON tree or written straight to a string. Those two
 * payload forms list the same keys in the same order, so a change to one has to be made in the
 * other.
 */
#include "common/shared_structs/checkpoint_event_struct.hpp"

#include <array>
#include <utility>
#include <vector>

#include "platform/enum_table.hpp"

namespace common::shared_structs::checkpoint_event_struct {

namespace json = platform::json;

namespace {

// Indexed by the numeric value of EventName, so a new text goes at the position of its enumerator:
// GetQuote is 10 and entry 10 is "Get quote". An extra entry fails to compile, but a missing one
// moves the later texts down and leaves an empty text at the end.
constexpr std::array<std::string_view, kEventNameCount> kEventNameTexts = {
    "Execute swap on external chain",
    "Execute withdrawal on external chain",
    "Execute invalidation on external chain",
    "Withdrawal Requested",
    "Send withdrawal request to Halvora",
    "Send swap request to Halvora",
    "Send claim request to queue",
    "Claim validation",
    "Swap Requested",
    "Claim Requested",
    "Get quote",
    "Get BLS signature",
    "Get merkle root",
    "Craft initiate deferred request transaction",
    "Craft withdrawal transaction",
    "Craft invalidate request transaction",
    "Craft create or append merkle proof hashes buffer transaction",
    "Craft swap transaction",
    "Send transaction",
    "Simulate Jito bundle",
    "Fanned out jito bundle submission",
    "Fanned out solana transaction submission",
    "Jito bundle id submission verification",
    "Send Halvora transaction",
    "Get Halvora PDA account data",
    "Get Halvora mint account data",
    "Send withdrawal job",
    "Check and complete request",
    "Check transaction status",
    "Fill complete data",
    "Send complete data to Halvora",
    "Requeue poller message",
    "Deserializing request account data",
    "Verify if token has transfer tax extension",
    "Getting transaction from external chain",
    "Checking transaction status on external chain",
    "Get request data from Halvora",
    "Deposit sighted",
    "Sweep requested",
    "Send sweep request to queue",
    "Execute sweep on external chain",
    "Craft sweep transaction",
    "Get latest Halvora blockhash",
    "Simulate Halvora transaction",
    "Get transaction status from Halvora",
    "Deposit completed",
};

// There is no default case, which lets the compiler warn when a new request kind has no text here.
constexpr std::string_view intent_display(EventIntent intent) {
    switch (intent) {
        case EventIntent::Swap: return "swap";
        case EventIntent::Withdrawal: return "withdrawal";
        case EventIntent::Claim: return "claim";
        case EventIntent::Sweep: return "sweep";
    }
    // Getting here at run time is undefined behaviour. While the constexpr table below is being
    // computed, it stops the build instead.
    std::unreachable();
}

// Computed at compile time, so display is a plain array lookup by the enum's numeric value.
constexpr auto kIntentDisplay =
    platform::enum_table<EventIntent, transaction_execution_struct::kRequestKindCount>(intent_display);
// Same order as EventPayloadPublishingSource, whose value is used as the index without a bounds
// check.
constexpr std::array<std::string_view, 3> kSourceJson = {"IntentEngine", "OtherProducer1", "OtherProducer2"};

// Room for a span with the service's attributes without growing the text.
constexpr std::size_t kEventTextGuess = 768;
// A named constant lets the conditional in write_json choose between two const lvalues and yield a
// reference. With a temporary null there, the whole attributes value would be copied for each
// event.
const json::Value kNull(nullptr);

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::string_view to_json_text(EventPayloadPublishingSource source) {
    return kSourceJson[static_cast<std::size_t>(source)];
}

std::string_view display(EventIntent intent) { return kIntentDisplay[static_cast<std::size_t>(intent)]; }
std::string_view to_json_text(EventIntent intent) { return transaction_execution_struct::to_string(intent); }

std::string_view display(MicroserviceName name) {
    if (name == MicroserviceName::QuillonService) return "quillon-service";
    // Names of the other services are never written by this one.
    return "other-service";
}

std::string_view display(EventName name) { return kEventNameTexts[static_cast<std::size_t>(name)]; }

// Built for every span: the members go straight in, in order, into room made once (looking
// each key up first and growing the member list one by one cost more than the members).
json::Value to_json(const MinimalIntentEngineEventAttributes& attributes) {
    json::Value out = json::Value::object();
    // Relies on the JSON object type being a vector of key and value pairs underneath. Appending
    // this way skips the duplicate key check, so a key must not be added twice here.
    auto& members = static_cast<std::vector<std::pair<const std::string, json::Value>>&>(
        out.get_ref<json::Value::object_t&>());
    // Matches the seven members appended below; raise it when adding one, or the vector has to
    // reallocate.
    members.reserve(7);
    members.emplace_back("request_account_address", attributes.request_account_address);
    members.emplace_back("intent", to_json_text(attributes.intent));
    members.emplace_back("done_by", attributes.done_by);
    members.emplace_back("employee_id", attributes.employee_id);
    // A missing hash is written as null and its key stays, so readers see the same set of keys for
    // each span.
    members.emplace_back("halvora_tx_hash", optional_text(attributes.halvora_tx_hash));
    members.emplace_back("external_chain_tx_hash", optional_text(attributes.external_chain_tx_hash));
    members.emplace_back("external_chain_id", attributes.external_chain_id);
    return out;
}

json::Value to_json(const GenericOtelEventPayload& payload) {
    json::Value out = json::Value::object();
    out["event_payload_publishing_source"] = std::string(to_json_text(payload.event_payload_publishing_source));
    out["span_id"] = payload.span_id;
    out["parent_span_id"] = optional_text(payload.parent_span_id);
    out["started_at_ms"] = payload.started_at_ms;
    out["ended_at_ms"] = payload.ended_at_ms;
    out["name"] = payload.name;
    out["error"] = optional_text(payload.error);
    out["is_trace_terminating"] = payload.is_trace_terminating;
    // The attributes are copied into the tree, which leaves the payload unchanged.
    out["attributes"] = payload.attributes ? *payload.attributes : json::Value(nullptr);
    return out;
}

// Written member by member in to_json's order: one is published for every step of every request.
std::string write_json(const GenericOtelEventPayload& payload) {
    std::string out;
    // This is a starting capacity, not a limit: a long error or large attributes still make the
    // string grow.
    out.reserve(kEventTextGuess);
    json::ObjectWriter object(out);
    object.text("event_payload_publishing_source", to_json_text(payload.event_payload_publishing_source))
        .text("span_id", payload.span_id)
        .optional_text("parent_span_id", payload.parent_span_id)
        .integer("started_at_ms", payload.started_at_ms)
        .integer("ended_at_ms", payload.ended_at_ms)
        .text("name", payload.name)
        .optional_text("error", payload.error)
        .boolean("is_trace_terminating", payload.is_trace_terminating)
        .value("attributes", payload.attributes ? *payload.attributes : kNull);
    // The writer works directly on out, so the object has to be ended before out is returned.
    object.end();
    return out;
}

}  // namespace common::shared_structs::checkpoint_event_struct
