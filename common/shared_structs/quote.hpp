#pragma once

// Records of the aggregator's quote and swap-instructions calls, and the aggregator client's
// error. Addresses are held decoded (32 bytes); amounts are unsigned 64-bit.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/helpers/serde_helpers.hpp"
#include "platform/bytes.hpp"
#include "platform/decimal.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "solana/instruction.hpp"
#include "solana/pubkey.hpp"
#include "zorvex_swap_api_client/quote.hpp"
#include "zorvex_swap_api_client/transaction_config.hpp"

namespace common::shared_structs::quote {

using zorvex_swap_api_client::quote::PlatformFee;
using zorvex_swap_api_client::quote::SwapMode;
using zorvex_swap_api_client::transaction_config::TransactionConfig;

// ---- quote request (written as a query string only) ------------------------------------------

struct ZorvexQuoteRequest {
    std::string input_mint;   // sent as given, not decoded
    std::string output_mint;  // sent as given, not decoded
    std::uint64_t amount = 0;
    std::optional<bool> dynamic_slippage;
    std::optional<std::uint16_t> slippage_bps;
    std::optional<std::uint64_t> max_accounts;
    std::vector<std::string> exclude_dexes;
};

// Appends inputMint, outputMint, amount, then dynamicSlippage, slippageBps and maxAccounts
// when set, then excludeDexes (always).
void append_query(const ZorvexQuoteRequest& request, helpers::serde_helpers::FormQuery& query);

// ---- quote reply (read, and written back unchanged inside the swap-instructions request) ------

struct SwapInfo {
    solana::Pubkey amm_key;
    std::string label;
    solana::Pubkey input_mint;
    solana::Pubkey output_mint;
    std::uint64_t in_amount = 0;
    std::uint64_t out_amount = 0;
    std::optional<std::uint64_t> fee_amount;  // key left out when none
    std::optional<solana::Pubkey> fee_mint;   // key left out when none

    bool operator==(const SwapInfo&) const = default;
};

struct RoutePlanStep {
    SwapInfo swap_info;
    std::uint8_t percent = 0;

    bool operator==(const RoutePlanStep&) const = default;
};

struct ZorvexQuoteResponse {
    solana::Pubkey input_mint;
    std::uint64_t in_amount = 0;
    solana::Pubkey output_mint;
    std::uint64_t out_amount = 0;
    std::uint64_t other_amount_threshold = 0;
    SwapMode swap_mode = SwapMode::ExactIn;
    std::uint16_t slippage_bps = 0;
    std::optional<std::uint16_t> computed_auto_slippage;  // key left out when none
    std::optional<bool> uses_quote_minimizing_slippage;   // key left out when none
    std::optional<PlatformFee> platform_fee;              // null when none
    platform::Decimal price_impact_pct;
    std::vector<RoutePlanStep> route_plan;
    std::uint64_t context_slot = 0;  // 0 when the key is absent
    double time_taken = 0.0;         // 0.0 when the key is absent

    bool operator==(const ZorvexQuoteResponse&) const = default;
};

platform::json::Value to_json(const SwapInfo& info);
platform::json::Value to_json(const RoutePlanStep& step);
platform::json::Value to_json(const ZorvexQuoteResponse& quote);

platform::Status read_json(platform::json::Reader& reader, SwapInfo& out);
platform::Status read_json(platform::json::Reader& reader, RoutePlanStep& out);
platform::Status read_json(platform::json::Reader& reader, ZorvexQuoteResponse& out);

// A reply body: one object (or the array of its 14 values), only whitespace after it.
platform::Result<ZorvexQuoteResponse> read_quote_response(std::string_view body);

// ---- swap-instructions request (written only) ---------------------------------------------------

struct ZorvexSwapRequest {
    solana::Pubkey user_public_key;
    ZorvexQuoteResponse quote_response;
    TransactionConfig config;  // its keys follow in the same object
};

platform::json::Value to_json(const ZorvexSwapRequest& request);
std::string write_json(const ZorvexSwapRequest& request);

// ---- swap-instructions reply (read only) ----------------------------------------------------------

// One address of the reply's lookup-table list, read from its base58 text.
using PubkeyInternal = solana::Pubkey;

struct AccountMetaInternal {
    solana::Pubkey pubkey;
    bool is_signer = false;
    bool is_writable = false;
};

struct InstructionInternal {
    solana::Pubkey program_id;
    std::vector<AccountMetaInternal> accounts;
    platform::Bytes data;  // standard base64 in the reply
};

struct JitoPrioritization {
    std::uint64_t lamports = 0;
    bool operator==(const JitoPrioritization&) const = default;
};

struct ComputeBudgetPrioritization {
    std::uint64_t micro_lamports = 0;
    std::optional<std::uint64_t> estimated_micro_lamports;
    bool operator==(const ComputeBudgetPrioritization&) const = default;
};

// Carried as an object with one key naming the variant: "jito" or "computeBudget".
struct PrioritizationType {
    using Jito = JitoPrioritization;
    using ComputeBudget = ComputeBudgetPrioritization;
    std::variant<Jito, ComputeBudget> kind;

    bool operator==(const PrioritizationType&) const = default;
};

struct DynamicSlippageReport {
    std::uint16_t slippage_bps = 0;
    std::optional<std::uint64_t> other_amount;
    std::optional<std::int16_t> simulated_incurred_slippage_bps;
    std::optional<platform::Decimal> amplification_ratio;

    bool operator==(const DynamicSlippageReport&) const = default;
};

struct UiSimulationError {
    std::string error_code;
    std::string error;

    bool operator==(const UiSimulationError&) const = default;
};

struct SwapInstructionsResponseInternal {
    std::optional<InstructionInternal> token_ledger_instruction;
    std::vector<InstructionInternal> compute_budget_instructions;
    std::vector<InstructionInternal> setup_instructions;
    InstructionInternal swap_instruction;
    std::optional<InstructionInternal> cleanup_instruction;
    std::vector<InstructionInternal> other_instructions;
    std::vector<PubkeyInternal> address_lookup_table_addresses;
    std::uint64_t prioritization_fee_lamports = 0;
    std::uint32_t compute_unit_limit = 0;
    std::optional<PrioritizationType> prioritization_type;
    std::optional<DynamicSlippageReport> dynamic_slippage_report;
    std::optional<UiSimulationError> simulation_error;
};

platform::Status read_json(platform::json::Reader& reader, AccountMetaInternal& out);
platform::Status read_json(platform::json::Reader& reader, InstructionInternal& out);
platform::Status read_json(platform::json::Reader& reader, PrioritizationType& out);
platform::Status read_json(platform::json::Reader& reader, DynamicSlippageReport& out);
platform::Status read_json(platform::json::Reader& reader, UiSimulationError& out);
platform::Status read_json(platform::json::Reader& reader, SwapInstructionsResponseInternal& out);

platform::Result<SwapInstructionsResponseInternal> read_swap_instructions_response(std::string_view body);

// The reply with ready Solana instructions and addresses.
struct SwapInstructionsResponse {
    std::optional<solana::Instruction> token_ledger_instruction;
    std::vector<solana::Instruction> compute_budget_instructions;
    std::vector<solana::Instruction> setup_instructions;
    solana::Instruction swap_instruction;
    std::optional<solana::Instruction> cleanup_instruction;
    std::vector<solana::Instruction> other_instructions;
    std::vector<solana::Pubkey> address_lookup_table_addresses;
    std::uint64_t prioritization_fee_lamports = 0;
    std::uint32_t compute_unit_limit = 0;
    std::optional<PrioritizationType> prioritization_type;
    std::optional<DynamicSlippageReport> dynamic_slippage_report;
    std::optional<UiSimulationError> simulation_error;

    // Field by field; accounts keep the reply's order. Cannot fail.
    static SwapInstructionsResponse from(SwapInstructionsResponseInternal internal);
};

// ---- the aggregator client's error ----------------------------------------------------------------

struct ClientError {
    enum class Kind : int { RequestFailed = 1, DeserializationError = 2 };

    Kind kind = Kind::RequestFailed;
    long status = 0;        // RequestFailed: the reply's HTTP status
    std::string body;       // RequestFailed: the reply body as text
    platform::Error cause;  // DeserializationError: the body-read or JSON error

    static ClientError request_failed(long status, std::string body);
    static ClientError deserialization_error(platform::Error cause);

    // "Request failed with status 404 Not Found: abc" / "Failed to deserialize response: ...".
    std::string display() const;
    // The diagnostic form naming the kind and its fields.
    std::string debug() const;
    // The inner error of a DeserializationError; none for RequestFailed.
    const platform::Error* source() const { return kind == Kind::DeserializationError ? &cause : nullptr; }
    // The display text as an Error: a failed request carries the code of its status (a service
    // that cannot answer now, or an answer), a body that does not read carries undecodable_reply.
    platform::Error to_error() const;
};

}  // namespace common::shared_structs::quote
