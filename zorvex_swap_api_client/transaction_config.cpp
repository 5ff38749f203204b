/*
 * Turns the transaction options into JSON for the swap request. append_json drives the work: it
 * writes plain flags straight into the caller's object, sends addresses through the serde_helpers
 * encoders, and passes most other optional settings through or_null, which calls the matching
 * converter only when a value is present. Nothing is validated and no error is reported, so values
 * go out as the caller set them. The functions share no state.
 */
#include "zorvex_swap_api_client/transaction_config.hpp"

#include "zorvex_swap_api_client/serde_helpers.hpp"

namespace zorvex_swap_api_client::transaction_config {

namespace json = platform::json;

namespace {

// The switch has no default; the return after it covers a value outside the three enumerators,
// such as one made by a cast, and gives "medium".
std::string_view priority_level_text(PriorityLevel level) {
    switch (level) {
        case PriorityLevel::Medium:
            return "medium";
        case PriorityLevel::High:
            return "high";
        case PriorityLevel::VeryHigh:
            return "veryHigh";
    }
    return "medium";
}

// The converter runs only on a present value, so it never has to handle the empty case itself.
template <class T, class ToJson>
json::Value or_null(const std::optional<T>& value, ToJson&& to_json) {
    return value ? to_json(*value) : json::Value(nullptr);
}

json::Value or_null(const std::optional<std::uint8_t>& value) { return value ? json::Value(*value) : json::Value(); }

// The test is on which alternative is held, not on the amount, so an explicit price of 0 is
// written as 0 and not as null.
json::Value compute_unit_price_json(const ComputeUnitPriceMicroLamports& price) {
    // The automatic setting is written as null, just like an absent price.
    if (const auto* amount = std::get_if<std::uint64_t>(&price.price)) return json::Value(*amount);
    return json::Value(nullptr);
}

}  // namespace

// Forms with a name become a one-key object, the others a bare string or number: a Jito tip of
// 5000 gives {"jitoTipLamports": 5000}, while Lamports of 5000 gives just 5000.
json::Value to_json(const PriorityFeeSetting& setting) {
    using S = PriorityFeeSetting;
    return std::visit(
        [](const auto& form) -> json::Value {
            using Form = std::decay_t<decltype(form)>;
            // Starts as an object for the keyed forms; the bare forms below replace it whole.
            json::Value out = json::Value::object();
            if constexpr (std::is_same_v<Form, S::AutoMultiplier>) {
                out["autoMultiplier"] = form.multiplier;
            } else if constexpr (std::is_same_v<Form, S::JitoTipLamports>) {
                out["jitoTipLamports"] = form.lamports;
            } else if constexpr (std::is_same_v<Form, S::PriorityLevelWithMaxLamports>) {
                json::Value inner = json::Value::object();
                inner["priorityLevel"] = std::string(priority_level_text(form.priority_level));
                inner["maxLamports"] = form.max_lamports;
                inner["global"] = form.global;
                out["priorityLevelWithMaxLamports"] = std::move(inner);
            } else if constexpr (std::is_same_v<Form, S::Auto>) {
                out = "auto";
            } else if constexpr (std::is_same_v<Form, S::Lamports>) {
                out = form.lamports;
            } else {
                // Takes every form not matched above, which is only Disabled now. A new
                // alternative in the variant needs its own branch, or it would compile and be sent
                // as "disabled".
                out = "disabled";
            }
            return out;
        },
        setting.setting);
}

// Each bound is optional by itself: a minimum of 50 alone gives {"minBps": 50, "maxBps": null}.
json::Value to_json(const DynamicSlippageBounds& bounds) {
    json::Value out = json::Value::object();
    out["minBps"] = bounds.min_bps ? json::Value(*bounds.min_bps) : json::Value(nullptr);
    out["maxBps"] = bounds.max_bps ? json::Value(*bounds.max_bps) : json::Value(nullptr);
    return out;
}

// The account fields sit beside pubkey and params, with no nested account object. Lamports,
// rentEpoch and space are passed as integers, unlike the string amounts of serde_helpers.
json::Value to_json(const KeyedUiAccount& account) {
    json::Value out = json::Value::object();
    out["pubkey"] = account.pubkey;
    out["lamports"] = account.lamports;
    out["data"] = account.data;
    out["owner"] = account.owner;
    out["executable"] = account.executable;
    out["rentEpoch"] = account.rent_epoch;
    out["space"] = account.space ? json::Value(*account.space) : json::Value(nullptr);
    out["params"] = account.params ? *account.params : json::Value(nullptr);
    return out;
}

void append_json(const TransactionConfig& config, json::Value& object) {
    namespace option = serde_helpers::option_field_as_string;
    object["wrapAndUnwrapSol"] = config.wrap_and_unwrap_sol;
    object["allowOptimizedWrappedSolTokenAccount"] = config.allow_optimized_wrapped_sol_token_account;
    object["feeAccount"] = option::to_json(config.fee_account);
    object["destinationTokenAccount"] = option::to_json(config.destination_token_account);
    object["trackingAccount"] = option::to_json(config.tracking_account);
    object["computeUnitPriceMicroLamports"] =
        or_null(config.compute_unit_price_micro_lamports, compute_unit_price_json);
    // The lambda picks the overload: to_json is an overloaded name, so it can't be passed to the
    // template by itself.
    object["prioritizationFeeLamports"] =
        or_null(config.prioritization_fee_lamports, [](const PriorityFeeSetting& s) { return to_json(s); });
    object["dynamicComputeUnitLimit"] = config.dynamic_compute_unit_limit;
    object["asLegacyTransaction"] = config.as_legacy_transaction;
    // Three states reach the request: true, false and unset, so an explicit false stays distinct
    // from no choice.
    object["useSharedAccounts"] = config.use_shared_accounts ? json::Value(*config.use_shared_accounts) : json::Value();
    object["useTokenLedger"] = config.use_token_ledger;
    object["skipUserAccountsRpcCalls"] = config.skip_user_accounts_rpc_calls;
    // A present but empty list is written as [], an absent one as null; account order is kept.
    object["keyedUiAccounts"] = or_null(config.keyed_ui_accounts, [](const std::vector<KeyedUiAccount>& accounts) {
        json::Value list = json::Value::array();
        for (const auto& account : accounts) list.push_back(to_json(account));
        return list;
    });
    object["programAuthorityId"] = or_null(config.program_authority_id);
    object["dynamicSlippage"] =
        or_null(config.dynamic_slippage, [](const DynamicSlippageBounds& b) { return to_json(b); });
    object["blockhashSlotsToExpiry"] = or_null(config.blockhash_slots_to_expiry);
    object["correctLastValidBlockHeight"] = config.correct_last_valid_block_height;
}

}  // namespace zorvex_swap_api_client::transaction_config
