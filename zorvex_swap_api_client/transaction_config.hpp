#pragma once

// The transaction options of a swap-instructions request. Only ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "solana/pubkey.hpp"

namespace zorvex_swap_api_client::transaction_config {

enum class PriorityLevel : std::uint8_t { Medium, High, VeryHigh };

// The forms of `prioritizationFeeLamports`; "none" is an empty optional around it.
struct AutoMultiplierFee {
    std::uint32_t multiplier = 0;
};
struct JitoTipLamportsFee {
    std::uint64_t lamports = 0;
};
struct PriorityLevelWithMaxLamportsFee {
    PriorityLevel priority_level = PriorityLevel::Medium;
    std::uint64_t max_lamports = 0;
    bool global = false;
};
struct AutoFee {};
struct LamportsFee {
    std::uint64_t lamports = 0;
};
struct DisabledFee {};

struct PriorityFeeSetting {
    using AutoMultiplier = AutoMultiplierFee;
    using JitoTipLamports = JitoTipLamportsFee;
    using PriorityLevelWithMaxLamports = PriorityLevelWithMaxLamportsFee;
    using Auto = AutoFee;
    using Lamports = LamportsFee;
    using Disabled = DisabledFee;

    std::variant<AutoMultiplier, JitoTipLamports, PriorityLevelWithMaxLamports, Auto, Lamports, Disabled> setting;
};

// `computeUnitPriceMicroLamports`: an amount of micro-lamports or the automatic setting.
struct AutoComputeUnitPrice {};
struct ComputeUnitPriceMicroLamports {
    using Auto = AutoComputeUnitPrice;
    std::variant<std::uint64_t, Auto> price;
};

struct DynamicSlippageBounds {
    std::optional<std::uint16_t> min_bps;
    std::optional<std::uint16_t> max_bps;
};

// An account handed to the aggregator: its address, the account in the Solana JSON-RPC
// account encoding (placed directly in the same object), and free-form parameters.
struct KeyedUiAccount {
    std::string pubkey;
    std::uint64_t lamports = 0;
    platform::json::Value data;  // the encoded account data, e.g. ["<base64>", "base64"]
    std::string owner;
    bool executable = false;
    std::uint64_t rent_epoch = 0;
    std::optional<std::uint64_t> space;
    std::optional<platform::json::Value> params;
};

struct TransactionConfig {
    bool wrap_and_unwrap_sol = false;
    bool allow_optimized_wrapped_sol_token_account = false;
    std::optional<solana::Pubkey> fee_account;
    std::optional<solana::Pubkey> destination_token_account;
    std::optional<solana::Pubkey> tracking_account;
    std::optional<ComputeUnitPriceMicroLamports> compute_unit_price_micro_lamports;
    std::optional<PriorityFeeSetting> prioritization_fee_lamports;
    bool dynamic_compute_unit_limit = false;
    bool as_legacy_transaction = false;
    std::optional<bool> use_shared_accounts;
    bool use_token_ledger = false;
    bool skip_user_accounts_rpc_calls = false;
    std::optional<std::vector<KeyedUiAccount>> keyed_ui_accounts;
    std::optional<std::uint8_t> program_authority_id;
    std::optional<DynamicSlippageBounds> dynamic_slippage;
    std::optional<std::uint8_t> blockhash_slots_to_expiry;
    bool correct_last_valid_block_height = false;
};

platform::json::Value to_json(const PriorityFeeSetting& setting);
platform::json::Value to_json(const DynamicSlippageBounds& bounds);
platform::json::Value to_json(const KeyedUiAccount& account);

// Appends the 17 keys, in their fixed order, to `object`: the config is written flattened into
// the request object that holds it. Every key is written; an absent value as null.
void append_json(const TransactionConfig& config, platform::json::Value& object);

}  // namespace zorvex_swap_api_client::transaction_config
