/*
 * Decodes one bridge deposit record from JSON. The reader overload names the record's keys and
 * sends each value to a struct member by the key's position, while the second function hands an
 * already parsed value to json::from_value for the same target type.
 */
#include "common/shared_structs/bridge_program_pda.hpp"

namespace common::shared_structs::bridge_program_pda {

namespace json = platform::json;
using platform::Status;

Status read_json(json::Reader& reader, BridgeDepositRequestPda& out) {
    // A key's position here is the index the switch below receives, so both lists have to change
    // together: "tx_chain_id" sits at 5 and case 5 fills tx_chain_id. A key inserted in the middle
    // shifts the later cases.
    static constexpr json::RecordKey kKeys[] = {
        {"halvora_user", true},
        {"halvora_mint", true},
        {"amount", true},
        {"user_deposit_address", true},
        {"user_deposit_addresses_idx", true},
        {"tx_chain_id", true},
        {"sweep_status", true},
        {"ext_chain_deposit_tx_id", true},
        {"ext_chain_sweep_tx_id", true},
        {"created_at", true},
        {"name", true},
        {"symbol", true},
        {"decimals", true},
        {"additional_metadata", true},
        {"origin_chain_id", true},
        {"origin_chain_mint", true},
    };
    return reader.read_record("struct BridgeDepositRequestPda", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return json::read_json(r, out.halvora_user);
            case 1: return json::read_json(r, out.halvora_mint);
            // The amount stays text, so its digits are not checked or converted to a number here.
            case 2: return json::read_json(r, out.amount);
            case 3: return json::read_json(r, out.user_deposit_address);
            case 4: return json::read_json(r, out.user_deposit_addresses_idx);
            case 5: return json::read_json(r, out.tx_chain_id);
            case 6: return json::read_json(r, out.sweep_status);
            case 7: return json::read_json(r, out.ext_chain_deposit_tx_id);
            case 8: return json::read_json(r, out.ext_chain_sweep_tx_id);
            case 9: return json::read_json(r, out.created_at);
            case 10: return json::read_json(r, out.name);
            case 11: return json::read_json(r, out.symbol);
            case 12: return json::read_json(r, out.decimals);
            case 13: return json::read_json(r, out.additional_metadata);
            case 14: return json::read_json(r, out.origin_chain_id);
            // Takes index 15, the last key. A key appended without its own case would also land
            // here and overwrite origin_chain_mint.
            default: return json::read_json(r, out.origin_chain_mint);
        }
    });
}

platform::Result<BridgeDepositRequestPda> read_bridge_deposit_request_pda(const json::Value& value) {
    return json::from_value<BridgeDepositRequestPda>(value);
}

}  // namespace common::shared_structs::bridge_program_pda
