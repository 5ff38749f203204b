/*
 * Translates the swap API's messages to and from C++ structs. A quote request becomes query
 * parameters, and the quote reply is read into a struct that is later written back as JSON inside
 * the swap-instructions request. The reply to that request is first read into internal types that
 * follow the JSON, and SwapInstructionsResponse::from then turns those into Solana instructions.
 * The record readers pair a key table with code that selects a member by key position, so the two
 * must stay in the same order. ClientError describes a failed call as either an HTTP status with
 * its body or a decoding error.
 */
#include "common/shared_structs/quote.hpp"

#include <fmt/format.h>

#include "platform/http.hpp"

namespace common::shared_structs::quote {

namespace json = platform::json;
namespace fas = helpers::serde_helpers::field_as_string;
namespace ofas = helpers::serde_helpers::optional_field_as_string;
namespace b64 = helpers::serde_helpers::base64_serialize_deserialize;
using platform::Status;

namespace {

// An exact decimal given as a JSON string or a JSON number; a number keeps its spelling.
Status read_decimal(json::Reader& reader, platform::Decimal& out) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    const json::Event& e = **event;
    std::string text;
    switch (e.token()) {
        case json::Token::string:
        // Fractional numbers are parsed from their text, not through a double, so a value such as
        // 0.1 suffers no binary rounding.
        case json::Token::floating:
            text = e.text();
            break;
        // Integers are formatted back to text so that they share the parser below: the number 7
        // and the string "7" give the same decimal.
        case json::Token::unsigned_integer:
            text = std::to_string(e.unsigned_integer());
            break;
        case json::Token::negative_integer:
            text = std::to_string(e.integer());
            break;
        // Other tokens, null among them, are type errors here. Optional fields go through
        // read_optional_decimal instead.
        default:
            return reader.invalid_type(e, "a Decimal type representing a fixed-point number");
    }
    // A string token can hold text that is not a decimal, and that is reported through the reader
    // as a failure. The output is assigned last, so it keeps its old value on an error.
    auto decimal = platform::Decimal::parse(text);
    if (!decimal) return reader.fail(decimal.error().message);
    out = std::move(*decimal);
    return {};
}

Status read_optional_decimal(json::Reader& reader, std::optional<platform::Decimal>& out) {
    return json::read_optional(reader, out, read_decimal);
}

// The unqualified read_json is chosen from the argument types when the template is instantiated,
// so route steps, accounts and instructions share this helper while each uses its own reader.
template <class T>
Status read_list(json::Reader& reader, std::vector<T>& out) {
    return json::read_sequence(reader, out, [](json::Reader& r, T& item) { return read_json(r, item); });
}

// Counterpart of read_list for a single optional record, with the same way of finding the record's
// reader.
template <class T>
Status read_maybe(json::Reader& reader, std::optional<T>& out) {
    return json::read_optional(reader, out, [](json::Reader& r, T& item) { return read_json(r, item); });
}

}  // namespace

// ---- quote request ----------------------------------------------------------------------------------

void append_query(const ZorvexQuoteRequest& request, helpers::serde_helpers::FormQuery& query) {
    fas::append_query(query, "inputMint", request.input_mint);
    fas::append_query(query, "outputMint", request.output_mint);
    fas::append_query(query, "amount", request.amount);
    // An unset option adds no pair, while an explicit false is sent as "false", so the two remain
    // distinguishable to the server. The two numeric options below follow the same rule.
    if (request.dynamic_slippage) query.append_pair("dynamicSlippage", *request.dynamic_slippage ? "true" : "false");
    if (request.slippage_bps) query.append_pair("slippageBps", std::to_string(*request.slippage_bps));
    if (request.max_accounts) query.append_pair("maxAccounts", std::to_string(*request.max_accounts));
    helpers::serde_helpers::vec_as_comma_string::append_query(query, "excludeDexes", request.exclude_dexes);
}

// ---- quote reply ------------------------------------------------------------------------------------

json::Value to_json(const SwapInfo& info) {
    json::Value out = json::Value::object();
    out["ammKey"] = fas::to_json(info.amm_key);
    out["label"] = info.label;
    out["inputMint"] = fas::to_json(info.input_mint);
    out["outputMint"] = fas::to_json(info.output_mint);
    out["inAmount"] = fas::to_json(info.in_amount);
    out["outAmount"] = fas::to_json(info.out_amount);
    // Unset fee fields are left out rather than written as null. The reader marks the same two
    // keys as optional, so this output can be read back.
    if (info.fee_amount) out["feeAmount"] = fas::to_json(*info.fee_amount);
    if (info.fee_mint) out["feeMint"] = fas::to_json(*info.fee_mint);
    return out;
}

json::Value to_json(const RoutePlanStep& step) {
    json::Value out = json::Value::object();
    out["swapInfo"] = to_json(step.swap_info);
    out["percent"] = step.percent;
    return out;
}

// Writes a received quote under the same key names the reader accepts, because the swap request
// has to carry the quote back. A field added to the struct needs a line here and in the reader, or
// it is lost on the way.
json::Value to_json(const ZorvexQuoteResponse& quote) {
    json::Value out = json::Value::object();
    out["inputMint"] = fas::to_json(quote.input_mint);
    out["inAmount"] = fas::to_json(quote.in_amount);
    out["outputMint"] = fas::to_json(quote.output_mint);
    out["outAmount"] = fas::to_json(quote.out_amount);
    out["otherAmountThreshold"] = fas::to_json(quote.other_amount_threshold);
    out["swapMode"] = zorvex_swap_api_client::quote::to_json(quote.swap_mode);
    out["slippageBps"] = quote.slippage_bps;
    if (quote.computed_auto_slippage) out["computedAutoSlippage"] = *quote.computed_auto_slippage;
    if (quote.uses_quote_minimizing_slippage) out["usesQuoteMinimizingSlippage"] = *quote.uses_quote_minimizing_slippage;
    // Unlike the two slippage options above, a missing platform fee keeps its key and is written
    // as null.
    out["platformFee"] =
        quote.platform_fee ? zorvex_swap_api_client::quote::to_json(*quote.platform_fee) : json::Value(nullptr);
    // Written as a string even if the reply held a JSON number. The decimal text avoids a
    // floating-point conversion, and read_decimal accepts both forms.
    out["priceImpactPct"] = quote.price_impact_pct.to_string();
    json::Value route = json::Value::array();
    // Steps are appended in their original order, so the route goes out in the sequence in which
    // it was received.
    for (const auto& step : quote.route_plan) route.push_back(to_json(step));
    out["routePlan"] = std::move(route);
    out["contextSlot"] = quote.context_slot;
    out["timeTaken"] = quote.time_taken;
    return out;
}

Status read_json(json::Reader& reader, SwapInfo& out) {
    // The flag tells whether a key is required. The two fee keys at positions 6 and 7 are optional
    // and therefore use the ofas reader in the switch.
    static constexpr json::RecordKey kKeys[] = {
        {"ammKey", true},   {"label", true},     {"inputMint", true},  {"outputMint", true},
        {"inAmount", true}, {"outAmount", true}, {"feeAmount", false}, {"feeMint", false},
    };
    return reader.read_record("struct SwapInfo", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return fas::read(r, out.amm_key);
            case 1: return json::read_json(r, out.label);
            case 2: return fas::read(r, out.input_mint);
            case 3: return fas::read(r, out.output_mint);
            case 4: return fas::read(r, out.in_amount);
            case 5: return fas::read(r, out.out_amount);
            case 6: return ofas::read(r, out.fee_amount);
            default: return ofas::read(r, out.fee_mint);
        }
    });
}

Status read_json(json::Reader& reader, RoutePlanStep& out) {
    static constexpr json::RecordKey kKeys[] = {{"swapInfo", true}, {"percent", true}};
    return reader.read_record("struct RoutePlanStep", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        // Index 0 is swapInfo and the other index is percent. The unqualified call picks the
        // SwapInfo reader of this namespace, while plain values go through json::read_json.
        return i == 0 ? read_json(r, out.swap_info) : json::read_json(r, out.percent);
    });
}

Status read_json(json::Reader& reader, ZorvexQuoteResponse& out) {
    // contextSlot and timeTaken may be missing on input, yet to_json writes them unconditionally,
    // so a quote received without them is sent on with whatever values the struct holds.
    static constexpr json::RecordKey kKeys[] = {
        {"inputMint", true},
        {"inAmount", true},
        {"outputMint", true},
        {"outAmount", true},
        {"otherAmountThreshold", true},
        {"swapMode", true},
        {"slippageBps", true},
        {"computedAutoSlippage", false},
        {"usesQuoteMinimizingSlippage", false},
        {"platformFee", false},
        {"priceImpactPct", true},
        {"routePlan", true},
        {"contextSlot", false},
        {"timeTaken", false},
    };
    // The index passed to the callback is the position in kKeys, not the order of keys in the
    // body. For example, priceImpactPct is entry 10 and is read by case 10 wherever it appears in
    // the object.
    return reader.read_record("struct ZorvexQuoteResponse", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return fas::read(r, out.input_mint);
            case 1: return fas::read(r, out.in_amount);
            case 2: return fas::read(r, out.output_mint);
            case 3: return fas::read(r, out.out_amount);
            case 4: return fas::read(r, out.other_amount_threshold);
            case 5: return zorvex_swap_api_client::quote::read_json(r, out.swap_mode);
            case 6: return json::read_json(r, out.slippage_bps);
            case 7: return json::read_json(r, out.computed_auto_slippage);
            case 8: return json::read_json(r, out.uses_quote_minimizing_slippage);
            case 9: return read_maybe(r, out.platform_fee);
            case 10: return read_decimal(r, out.price_impact_pct);
            case 11: return read_list(r, out.route_plan);
            case 12: return json::read_json(r, out.context_slot);
            default: return json::read_json(r, out.time_taken);
        }
    });
}

// Takes the raw reply body; malformed JSON and a record that does not fit both come back as an
// error in the Result.
platform::Result<ZorvexQuoteResponse> read_quote_response(std::string_view body) {
    return json::from_text<ZorvexQuoteResponse>(body);
}

// ---- swap-instructions request ------------------------------------------------------------------------

json::Value to_json(const ZorvexSwapRequest& request) {
    json::Value out = json::Value::object();
    out["userPublicKey"] = fas::to_json(request.user_public_key);
    // Embeds the complete quote as a nested object, using the same conversion as above.
    out["quoteResponse"] = to_json(request.quote_response);
    // The object itself is passed in, so the configuration's keys are placed beside userPublicKey
    // and quoteResponse instead of under a key of their own.
    zorvex_swap_api_client::transaction_config::append_json(request.config, out);
    return out;
}

std::string write_json(const ZorvexSwapRequest& request) { return json::dump(to_json(request)); }

// ---- swap-instructions reply ------------------------------------------------------------------------

Status read_json(json::Reader& reader, AccountMetaInternal& out) {
    static constexpr json::RecordKey kKeys[] = {{"pubkey", true}, {"isSigner", true}, {"isWritable", true}};
    return reader.read_record("struct AccountMetaInternal", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return fas::read(r, out.pubkey);
            case 1: return json::read_json(r, out.is_signer);
            default: return json::read_json(r, out.is_writable);
        }
    });
}

Status read_json(json::Reader& reader, InstructionInternal& out) {
    static constexpr json::RecordKey kKeys[] = {{"programId", true}, {"accounts", true}, {"data", true}};
    return reader.read_record("struct InstructionInternal", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return fas::read(r, out.program_id);
            case 1: return read_list(r, out.accounts);
            // Instruction data is base64 text in the reply and is decoded to raw bytes here, so
            // later steps need no further decoding.
            default: return b64::read(r, out.data);
        }
    });
}

// Reads a tagged choice in three steps that must stay in this order: begin_variant identifies the
// tag, read_record reads the fields under it, and end_variant finishes the enclosing value. For
// example, {"jito": {"lamports": 5}} selects the first variant and stores 5 in its lamports.
Status read_json(json::Reader& reader, PrioritizationType& out) {
    // begin_variant yields a position in this list, and the branch below depends on it: 0 is jito
    // and 1 is computeBudget. Reordering the names would read the wrong fields.
    static constexpr std::string_view kVariants[] = {"jito", "computeBudget"};
    static constexpr std::string_view kExpected = "enum PrioritizationType";
    auto variant = reader.begin_variant(kExpected, kVariants);
    if (!variant) return std::unexpected(variant.error());
    // Holds the outcome of whichever branch runs, so that both share the check and the closing
    // step below.
    Status read;
    if (*variant == 0) {
        static constexpr json::RecordKey kKeys[] = {{"lamports", true}};
        PrioritizationType::Jito jito;
        // The record has a single key, so the index carries no information and is ignored.
        read = reader.read_record("struct variant PrioritizationType::Jito", kKeys,
                                  [&](json::Reader& r, std::size_t) { return json::read_json(r, jito.lamports); });
        // The variant is stored before the read status is checked, here and in the other branch.
        // After an error, out may therefore hold a partly filled value and must not be used.
        out.kind = jito;
    } else {
        static constexpr json::RecordKey kKeys[] = {{"microLamports", true}, {"estimatedMicroLamports", false}};
        PrioritizationType::ComputeBudget budget;
        read = reader.read_record("struct variant PrioritizationType::ComputeBudget", kKeys,
                                  [&](json::Reader& r, std::size_t i) {
                                      return i == 0 ? json::read_json(r, budget.micro_lamports)
                                                    : json::read_json(r, budget.estimated_micro_lamports);
                                  });
        out.kind = budget;
    }
    // A failed record returns before end_variant, since the reader is not at the end of the
    // variant then and the first error is the one to report.
    if (!read) return read;
    return reader.end_variant(kExpected);
}

Status read_json(json::Reader& reader, DynamicSlippageReport& out) {
    static constexpr json::RecordKey kKeys[] = {
        {"slippageBps", true},
        {"otherAmount", false},
        {"simulatedIncurredSlippageBps", false},
        {"amplificationRatio", false},
    };
    return reader.read_record("struct DynamicSlippageReport", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return json::read_json(r, out.slippage_bps);
            case 1: return json::read_json(r, out.other_amount);
            case 2: return json::read_json(r, out.simulated_incurred_slippage_bps);
            // The ratio goes through the decimal reader, so it may be a string or a number and
            // keeps its exact digits.
            default: return read_optional_decimal(r, out.amplification_ratio);
        }
    });
}

Status read_json(json::Reader& reader, UiSimulationError& out) {
    static constexpr json::RecordKey kKeys[] = {{"errorCode", true}, {"error", true}};
    return reader.read_record("struct UiSimulationError", kKeys, [&](json::Reader& r, std::size_t i) {
        // Both members must have the same type: only then does the conditional yield a reference
        // to the chosen member, which read_json can fill.
        return json::read_json(r, i == 0 ? out.error_code : out.error);
    });
}

Status read_json(json::Reader& reader, SwapInstructionsResponseInternal& out) {
    // The instruction lists and the swap instruction are required, so a reply without
    // "setupInstructions" is rejected even when there is nothing to set up. The ledger and cleanup
    // instructions, the prioritization type and the two reports may be absent.
    static constexpr json::RecordKey kKeys[] = {
        {"tokenLedgerInstruction", false},
        {"computeBudgetInstructions", true},
        {"setupInstructions", true},
        {"swapInstruction", true},
        {"cleanupInstruction", false},
        {"otherInstructions", true},
        {"addressLookupTableAddresses", true},
        {"prioritizationFeeLamports", true},
        {"computeUnitLimit", true},
        {"prioritizationType", false},
        {"dynamicSlippageReport", false},
        {"simulationError", false},
    };
    return reader.read_record(
        "struct SwapInstructionsResponseInternal", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
            switch (i) {
                case 0: return read_maybe(r, out.token_ledger_instruction);
                case 1: return read_list(r, out.compute_budget_instructions);
                case 2: return read_list(r, out.setup_instructions);
                case 3: return read_json(r, out.swap_instruction);
                case 4: return read_maybe(r, out.cleanup_instruction);
                case 5: return read_list(r, out.other_instructions);
                case 6:
                    // Addresses are keys written as text, so each element needs fas::read.
                    // read_list would look for a read_json overload instead.
                    return json::read_sequence(r, out.address_lookup_table_addresses,
                                               [](json::Reader& rr, PubkeyInternal& key) { return fas::read(rr, key); });
                case 7: return json::read_json(r, out.prioritization_fee_lamports);
                case 8: return json::read_json(r, out.compute_unit_limit);
                case 9: return read_maybe(r, out.prioritization_type);
                case 10: return read_maybe(r, out.dynamic_slippage_report);
                default: return read_maybe(r, out.simulation_error);
            }
        });
}

// The result is still the internal form; pass it to SwapInstructionsResponse::from to get Solana
// instructions.
platform::Result<SwapInstructionsResponseInternal> read_swap_instructions_response(std::string_view body) {
    return json::from_text<SwapInstructionsResponseInternal>(body);
}

namespace {

// Takes its argument by value so that the data bytes can be moved out instead of copied. Account
// order is preserved, which matters because Solana programs identify accounts by their position in
// the instruction.
solana::Instruction to_instruction(InstructionInternal internal) {
    solana::Instruction out;
    out.program_id = internal.program_id;
    out.accounts.reserve(internal.accounts.size());
    // The braces fill the account entry by position: key, signer flag, writable flag. Swapping the
    // two flags would still compile and would give accounts the wrong privileges.
    for (const auto& meta : internal.accounts) out.accounts.push_back({meta.pubkey, meta.is_signer, meta.is_writable});
    out.data = std::move(internal.data);
    return out;
}

// Keeps the instructions in order and moves each one out of the local list, so their data buffers
// are not copied.
std::vector<solana::Instruction> to_instructions(std::vector<InstructionInternal> internal) {
    std::vector<solana::Instruction> out;
    out.reserve(internal.size());
    for (auto& instruction : internal) out.push_back(to_instruction(std::move(instruction)));
    return out;
}

std::optional<solana::Instruction> to_instruction(std::optional<InstructionInternal> internal) {
    if (!internal) return std::nullopt;
    // The dereferenced value matches the plain InstructionInternal overload exactly, so this calls
    // that one and does not recurse into the optional overload.
    return to_instruction(std::move(*internal));
}

}  // namespace

// Takes over the internal reply and cannot report an error, since decoding was completed earlier.
// Instructions are rebuilt as Solana types, and the remaining fields are carried across as they
// are. A new reply field has to be added here too, or it is silently dropped.
SwapInstructionsResponse SwapInstructionsResponse::from(SwapInstructionsResponseInternal internal) {
    SwapInstructionsResponse out;
    out.token_ledger_instruction = to_instruction(std::move(internal.token_ledger_instruction));
    out.compute_budget_instructions = to_instructions(std::move(internal.compute_budget_instructions));
    out.setup_instructions = to_instructions(std::move(internal.setup_instructions));
    out.swap_instruction = to_instruction(std::move(internal.swap_instruction));
    out.cleanup_instruction = to_instruction(std::move(internal.cleanup_instruction));
    out.other_instructions = to_instructions(std::move(internal.other_instructions));
    out.address_lookup_table_addresses = std::move(internal.address_lookup_table_addresses);
    out.prioritization_fee_lamports = internal.prioritization_fee_lamports;
    out.compute_unit_limit = internal.compute_unit_limit;
    out.prioritization_type = std::move(internal.prioritization_type);
    out.dynamic_slippage_report = std::move(internal.dynamic_slippage_report);
    // A simulation error is passed on as data, not turned into a failure, so callers have to look
    // at this field before relying on the instructions.
    out.simulation_error = std::move(internal.simulation_error);
    return out;
}

// ---- ClientError --------------------------------------------------------------------------------------

ClientError ClientError::request_failed(long status, std::string body) {
    ClientError out;
    // The kind decides which members carry meaning: status and body are set for this one, and
    // cause keeps its default.
    out.kind = Kind::RequestFailed;
    out.status = status;
    out.body = std::move(body);
    return out;
}

ClientError ClientError::deserialization_error(platform::Error cause) {
    ClientError out;
    // Here cause is the meaningful member, while status and body keep their defaults.
    out.kind = Kind::DeserializationError;
    out.cause = std::move(cause);
    return out;
}

std::string ClientError::display() const {
    if (kind == Kind::RequestFailed) {
        // The reply body is included in full, so the length of the message depends on what the
        // server sent.
        return fmt::format("Request failed with status {} {}: {}", status, platform::reason_phrase(status), body);
    }
    return fmt::format("Failed to deserialize response: {}", cause.message);
}

platform::Error ClientError::to_error() const {
    // The code for a failed request is derived from the HTTP status, while a decoding failure has
    // one fixed code. Callers can thus tell the two apart without parsing the message.
    const auto code = kind == Kind::RequestFailed ? platform::failed_status_code(status)
                                                  : platform::ErrorCode::undecodable_reply;
    // The message is the display text, so the status and body survive in the general error type,
    // which has no separate fields filled for them here.
    return platform::Error(display(), code);
}

std::string ClientError::debug() const {
    if (kind == Kind::RequestFailed) {
        // Doubled braces print as single ones, and {:?} quotes and escapes the body. Status 500
        // with body no gives RequestFailed { status: 500, body: "no" }, and line breaks in a body
        // appear as escapes, which keeps the text on one line.
        return fmt::format("RequestFailed {{ status: {}, body: {:?} }}", status, body);
    }
    return fmt::format("DeserializationError({:?})", cause.message);
}

}  // namespace common::shared_structs::quote
