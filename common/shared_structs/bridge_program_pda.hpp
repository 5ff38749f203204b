#pragma once

// The bridge deposit record a sweep request carries as its free-form execution data.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace common::shared_structs::bridge_program_pda {

struct BridgeDepositRequestPda {
    std::string halvora_user;
    std::string halvora_mint;
    std::string amount;
    std::string user_deposit_address;
    std::uint64_t user_deposit_addresses_idx = 0;
    std::uint32_t tx_chain_id = 0;
    std::string sweep_status;
    std::string ext_chain_deposit_tx_id;
    std::string ext_chain_sweep_tx_id;
    std::int64_t created_at = 0;
    std::string name;
    std::string symbol;
    std::uint8_t decimals = 0;
    std::vector<std::pair<std::string, std::string>> additional_metadata;  // each [first, second]
    std::string origin_chain_id;
    std::string origin_chain_mint;
};

// All sixteen keys required; also accepted as the array of the sixteen values in key order.
platform::Status read_json(platform::json::Reader& reader, BridgeDepositRequestPda& out);
platform::Result<BridgeDepositRequestPda> read_bridge_deposit_request_pda(const platform::json::Value& value);

}  // namespace common::shared_structs::bridge_program_pda
