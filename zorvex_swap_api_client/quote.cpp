/*
 * Converts a swap mode and a platform fee to and from JSON, with one table of mode names serving
 * both directions.
 */
#include "zorvex_swap_api_client/quote.hpp"

#include <array>

#include "zorvex_swap_api_client/serde_helpers.hpp"

namespace zorvex_swap_api_client::quote {

namespace json = platform::json;

namespace {
// Indexed by the enumerator's value: to_string looks up position 1 for ExactOut, and read_json
// casts the position found back to the enum, so the order must match.
constexpr std::array<std::string_view, 2> kSwapModeNames = {"ExactIn", "ExactOut"};
}

std::string_view to_string(SwapMode mode) { return kSwapModeNames[static_cast<std::size_t>(mode)]; }

json::Value to_json(SwapMode mode) { return json::Value(std::string(to_string(mode))); }

platform::Status read_json(json::Reader& reader, SwapMode& out) {
    auto index = reader.read_unit_variant("enum SwapMode", kSwapModeNames);
    if (!index) return std::unexpected(index.error());
    out = static_cast<SwapMode>(*index);
    return {};
}

json::Value to_json(const PlatformFee& fee) {
    json::Value out = json::Value::object();
    out["amount"] = serde_helpers::field_as_string::to_json(fee.amount);
    out["feeBps"] = fee.fee_bps;
    return out;
}

platform::Status read_json(json::Reader& reader, PlatformFee& out) {
    // The callback tells the keys apart by their position here, 0 being the amount, so reordering
    // them means changing it too.
    static constexpr json::RecordKey kKeys[] = {{"amount", true}, {"feeBps", true}};
    return reader.read_record("struct PlatformFee", kKeys, [&](json::Reader& r, std::size_t i) {
        return i == 0 ? serde_helpers::field_as_string::read(r, out.amount) : json::read_json(r, out.fee_bps);
    });
}

}  // namespace zorvex_swap_api_client::quote
