#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

namespace zorvex_swap_api_client::quote {

enum class SwapMode : std::uint8_t { ExactIn = 0, ExactOut = 1 };

std::string_view to_string(SwapMode mode);
platform::json::Value to_json(SwapMode mode);
// "ExactIn" or "ExactOut" (exact case), or an object with that single key and a null value.
platform::Status read_json(platform::json::Reader& reader, SwapMode& out);

struct PlatformFee {
    std::uint64_t amount = 0;  // written and read as a decimal string
    std::uint8_t fee_bps = 0;

    bool operator==(const PlatformFee&) const = default;
};

platform::json::Value to_json(const PlatformFee& fee);
platform::Status read_json(platform::json::Reader& reader, PlatformFee& out);

}  // namespace zorvex_swap_api_client::quote
