/*
 * Converts intake requests between JSON text and TransactionExecutionRequest, in both directions.
 * A body passes the size check, then goes through the JSON reader, which hands each key's index to
 * a switch that fills the matching field. Writing builds a JSON object under the same key names
 * and dumps it, so a written request can be read back. Kind names come from one table, used for
 * both reading and writing, which keeps the two directions in step.
 */
#include "common/transaction_execution_struct.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/enum_table.hpp"

namespace common::transaction_execution_struct {

namespace json = platform::json;
using platform::Status;

namespace {

constexpr std::string_view type_name(TransactionExecutionRequestType type) {
    switch (type) {
        case TransactionExecutionRequestType::Swap: return "Swap";
        case TransactionExecutionRequestType::Withdrawal: return "Withdrawal";
        case TransactionExecutionRequestType::Claim: return "Claim";
        case TransactionExecutionRequestType::Sweep: return "Sweep";
    }
    // Reaching this while kTypeNames is being built is not a constant expression, so a kind the
    // table asks for without a case above stops the build.
    std::unreachable();
}

constexpr auto kTypeNames = platform::enum_table<TransactionExecutionRequestType, kRequestKindCount>(type_name);

}  // namespace

std::string_view to_string(TransactionExecutionRequestType type) {
    // Indexes without a range check: the value must be one of the declared kinds.
    return kTypeNames[static_cast<std::size_t>(type)];
}

Status read_json(json::Reader& reader, TransactionExecutionRequestType& out) {
    // The index is a position in kTypeNames, which follows the enum's order, so the cast below is
    // exact: "Claim" gives 2, which is Claim. On an error `out` keeps its old value.
    auto index = reader.read_unit_variant("enum TransactionExecutionRequestType", kTypeNames);
    if (!index) return std::unexpected(index.error());
    out = static_cast<TransactionExecutionRequestType>(*index);
    return {};
}

Status read_json(json::Reader& reader, TransactionExecutionRequest& out) {
    // The position of a key here is the index the switch below receives, so the two must change
    // together. The flag is false for just the three std::optional fields.
    static constexpr json::RecordKey kKeys[] = {
        {"type", true},
        {"request_account_data", true},
        {"request_account_address", true},
        {"user_slippage_settings", false},
        {"halvora_tx_hash", false},
        {"absolute_start_time_ms", true},
        {"deserialized_execution_data", false},
    };
    // Values go straight into `out` as they are read, so a failure part way can leave it partly
    // filled; callers should use it only on success.
    return reader.read_record(
        "struct TransactionExecutionRequest", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
            switch (i) {
                case 0: return read_json(r, out.type);
                case 1: return json::read_json(r, out.request_account_data);
                case 2: return json::read_json(r, out.request_account_address);
                case 3: return json::read_json(r, out.user_slippage_settings);
                case 4: return json::read_json(r, out.halvora_tx_hash);
                case 5: return json::read_json(r, out.absolute_start_time_ms);
                default: return json::read_json(r, out.deserialized_execution_data);
            }
        });
}

platform::Error body_too_large(std::uint64_t size) {
    return platform::Error(
        fmt::format("message body of {} bytes is larger than the {} bytes a request may have", size, kMaxRequestBody),
        platform::ErrorCode::too_large);
}

platform::Result<TransactionExecutionRequest> read_transaction_execution_request(platform::ByteView body) {
    // Views the same bytes as text without copying, so the size limit in the other overload covers
    // this one too.
    return read_transaction_execution_request(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

platform::Result<TransactionExecutionRequest> read_transaction_execution_request(std::string_view body) {
    // Refused before any reading, so that a huge body costs nothing but its delivery.
    if (body.size() > kMaxRequestBody) return std::unexpected(body_too_large(body.size()));
    return json::from_text<TransactionExecutionRequest>(body);
}

json::Value to_json(const TransactionExecutionRequest& request) {
    json::Value out = json::Value::object();
    out["type"] = std::string(to_string(request.type));
    out["request_account_data"] = json::byte_array(request.request_account_data);
    out["request_account_address"] = request.request_account_address;
    // Both arms are made json::Value so that the conditional has one type; an absent value is
    // written as null rather than left out.
    out["user_slippage_settings"] =
        request.user_slippage_settings ? json::Value(*request.user_slippage_settings) : json::Value(nullptr);
    out["halvora_tx_hash"] = request.halvora_tx_hash ? json::Value(*request.halvora_tx_hash) : json::Value(nullptr);
    out["absolute_start_time_ms"] = request.absolute_start_time_ms;
    out["deserialized_execution_data"] =
        request.deserialized_execution_data ? *request.deserialized_execution_data : json::Value(nullptr);
    return out;
}

std::string write_json(const TransactionExecutionRequest& request) { return json::dump(to_json(request)); }

}  // namespace common::transaction_execution_struct
