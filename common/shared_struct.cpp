/*
 * Renders a completion message as JSON in two ways, as a value tree and as text written directly.
 * Both spell out the same seven keys, so a field added to one has to be added to the other under
 * the same name.
 */
#include "common/shared_struct.hpp"

namespace common::shared_struct {

namespace json = platform::json;

json::Value to_json(const PollerMessage& message) {
    json::Value out = json::Value::object();
    out["transaction_hash"] = message.transaction_hash;
    // The key is present even without a hash, with null as its value.
    out["halvora_transaction_hash"] =
        message.halvora_transaction_hash ? json::Value(*message.halvora_transaction_hash) : json::Value(nullptr);
    out["type"] = std::string(transaction_execution_struct::to_string(message.type));
    out["request_account_address"] = message.request_account_address;
    out["request_account_data"] = json::byte_array(message.request_account_data);
    out["retry_count"] = message.retry_count;
    out["absolute_start_time_ms"] = message.absolute_start_time_ms;
    return out;
}

// Written member by member: the account data, hundreds of bytes, would otherwise become a tree of
// as many numbers for every completion message.
std::string write_json(const PollerMessage& message) {
    std::string out;
    // The writer appends to `out` in call order, so the order of the chain is the key order of the
    // text; end() has to come last, before `out` is returned.
    json::ObjectWriter(out)
        .text("transaction_hash", message.transaction_hash)
        .optional_text("halvora_transaction_hash", message.halvora_transaction_hash)
        .text("type", transaction_execution_struct::to_string(message.type))
        .text("request_account_address", message.request_account_address)
        .byte_array("request_account_data", message.request_account_data)
        .integer("retry_count", message.retry_count)
        .integer("absolute_start_time_ms", message.absolute_start_time_ms)
        .end();
    return out;
}

}  // namespace common::shared_struct
