#pragma once

// The tip-floor source's reply: landed-tip percentiles in SOL.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace quillon::models::jito_floor {

struct EmaWithCap {
    double landed25 = 0;
    double landed50 = 0;
    double landed75 = 0;
    double landed95 = 0;
    double landed99 = 0;
};

struct JitoFloorResponse {
    double landed25 = 0;
    double landed50 = 0;
    double landed75 = 0;
    double landed95 = 0;
    double landed99 = 0;
    EmaWithCap ema_with_cap;
    std::int64_t ts = 0;
};

platform::Status read_json(platform::json::Reader& reader, EmaWithCap& out);
platform::Status read_json(platform::json::Reader& reader, JitoFloorResponse& out);

// From the body text or a value parsed from it; the std::string overload keeps a body from
// being taken for a JSON value.
platform::Result<JitoFloorResponse> read_jito_floor_response(std::string_view body);
platform::Result<JitoFloorResponse> read_jito_floor_response(const std::string& body);
platform::Result<JitoFloorResponse> read_jito_floor_response(const platform::json::Value& value);

}  // namespace quillon::models::jito_floor
