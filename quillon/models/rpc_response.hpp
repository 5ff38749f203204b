#pragma once

// Replies of the Solana and Jito JSON-RPC calls of the sending client. Only ever read; every
// record is read from the reply's bytes or from a JSON value already parsed, with the same
// result for the same JSON text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace quillon::models::rpc_response {

struct RpcContext {
    std::uint64_t slot = 0;
};

platform::Status read_json(platform::json::Reader& reader, RpcContext& out);

template <class T>
struct GenericRpcResult {
    RpcContext context;
    std::optional<T> value;  // none when absent or null
};

// A JSON-RPC 2.0 success reply. An error reply has no `result` and so fails to read.
template <class T>
struct GenericRpcResponse {
    std::string jsonrpc;
    std::uint64_t id = 0;
    GenericRpcResult<T> result;
};

template <class T>
platform::Status read_json(platform::json::Reader& reader, GenericRpcResult<T>& out) {
    static constexpr platform::json::RecordKey kKeys[] = {{"context", true}, {"value", false}};
    return reader.read_record("struct GenericRpcResult", kKeys, [&](platform::json::Reader& r, std::size_t i) {
        using platform::json::read_json;
        return i == 0 ? read_json(r, out.context) : read_json(r, out.value);
    });
}

template <class T>
platform::Status read_json(platform::json::Reader& reader, GenericRpcResponse<T>& out) {
    static constexpr platform::json::RecordKey kKeys[] = {{"jsonrpc", true}, {"id", true}, {"result", true}};
    return reader.read_record("struct GenericRpcResponse", kKeys,
                              [&](platform::json::Reader& r, std::size_t i) -> platform::Status {
                                  using platform::json::read_json;
                                  switch (i) {
                                      case 0: return read_json(r, out.jsonrpc);
                                      case 1: return read_json(r, out.id);
                                      default: return read_json(r, out.result);
                                  }
                              });
}

// ---- bundle simulation ------------------------------------------------------------------------

struct TransactionError {
    // [byte values (unread), failure message]
    std::pair<std::vector<std::uint8_t>, std::string> transaction_failure;
};

struct FailedDetails {
    TransactionError error;
    std::string tx_signature;
};

struct FailedSummary {
    FailedDetails failed;
};

// A plain text (no failure) or the failed form, tried in this order.
struct Summary {
    std::variant<std::string, FailedSummary> value;

    const FailedSummary* failed() const { return std::get_if<FailedSummary>(&value); }
};

struct ReturnData {
    std::array<std::string, 2> data;
    std::string program_id;
};

struct TransactionResult {
    std::optional<platform::json::Value> err;
    std::vector<std::string> logs;
    std::optional<platform::json::Value> post_execution_accounts;
    std::optional<platform::json::Value> pre_execution_accounts;
    std::optional<ReturnData> return_data;
    std::uint64_t units_consumed = 0;
};

struct JitoBundleSimulationResponse {
    Summary summary;
    std::vector<TransactionResult> transaction_results;

    // The failing instruction's index and, when the failure message names one, the custom
    // program error code; none when the summary is not a failure or names no instruction.
    std::optional<std::pair<std::uint8_t, std::optional<std::uint64_t>>>
    get_ix_idx_and_error_code_from_error_message() const;
};

platform::Status read_json(platform::json::Reader& reader, TransactionError& out);
platform::Status read_json(platform::json::Reader& reader, FailedDetails& out);
platform::Status read_json(platform::json::Reader& reader, FailedSummary& out);
platform::Status read_json(platform::json::Reader& reader, Summary& out);
platform::Status read_json(platform::json::Reader& reader, ReturnData& out);
platform::Status read_json(platform::json::Reader& reader, TransactionResult& out);
platform::Status read_json(platform::json::Reader& reader, JitoBundleSimulationResponse& out);

// ---- bundle status ------------------------------------------------------------------------------

struct JitoBundleStatusResponseBody {
    std::string bundle_id;
    std::vector<std::string> transactions;
    std::uint64_t slot = 0;
    std::string confirmation_status;
};

platform::Status read_json(platform::json::Reader& reader, JitoBundleStatusResponseBody& out);

// ---- the two replies as the sending client reads them ---------------------------------------------

using BundleSimulationReply = GenericRpcResponse<platform::json::Value>;
using BundleStatusReply = GenericRpcResponse<std::vector<std::optional<JitoBundleStatusResponseBody>>>;

// Each reply is read from its body text or from a value parsed from it. The std::string
// overloads keep a body from being taken for a JSON value (nlohmann converts implicitly).
platform::Result<BundleSimulationReply> read_bundle_simulation_reply(std::string_view body);
platform::Result<BundleSimulationReply> read_bundle_simulation_reply(const std::string& body);
platform::Result<BundleSimulationReply> read_bundle_simulation_reply(const platform::json::Value& value);
platform::Result<BundleStatusReply> read_bundle_status_reply(std::string_view body);
platform::Result<BundleStatusReply> read_bundle_status_reply(const std::string& body);
platform::Result<BundleStatusReply> read_bundle_status_reply(const platform::json::Value& value);
// The simulation reply's result value as a JitoBundleSimulationResponse.
platform::Result<JitoBundleSimulationResponse> read_jito_bundle_simulation_response(const platform::json::Value& value);

}  // namespace quillon::models::rpc_response
