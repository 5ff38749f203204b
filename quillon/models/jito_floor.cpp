/*
 * Reads the tip-floor reply from JSON into its two records. read_record hands the callback a key's
 * position in kKeys, and percentile() turns positions 0 to 4 into fields, so the key tables and
 * that switch must keep the same order.
 */
#include "quillon/models/jito_floor.hpp"

namespace quillon::models::jito_floor {

namespace json = platform::json;
using platform::Status;

namespace {

// The five percentile keys shared by both records.
template <class Percentiles>
double& percentile(Percentiles& record, std::size_t index) {
    // The default takes 4 and anything above it, so an index beyond the five percentiles would
    // silently overwrite landed99. Callers must stay within 0 to 4.
    switch (index) {
        case 0: return record.landed25;
        case 1: return record.landed50;
        case 2: return record.landed75;
        case 3: return record.landed95;
        default: return record.landed99;
    }
}

}  // namespace

Status read_json(json::Reader& reader, EmaWithCap& out) {
    static constexpr json::RecordKey kKeys[] = {
        {"landed25", true}, {"landed50", true}, {"landed75", true}, {"landed95", true}, {"landed99", true},
    };
    return reader.read_record("struct EmaWithCap", kKeys, [&](json::Reader& r, std::size_t i) {
        return json::read_json(r, percentile(out, i));
    });
}

Status read_json(json::Reader& reader, JitoFloorResponse& out) {
    // The five percentiles must stay in front, in the order percentile() expects; emaWithCap is
    // then 5 and ts is 6. A key inserted earlier shifts the tests below.
    static constexpr json::RecordKey kKeys[] = {
        {"landed25", true}, {"landed50", true},   {"landed75", true}, {"landed95", true},
        {"landed99", true}, {"emaWithCap", true}, {"ts", true},
    };
    return reader.read_record("struct JitoFloorResponse", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        if (i < 5) return json::read_json(r, percentile(out, i));
        if (i == 5) return read_json(r, out.ema_with_cap);
        return json::read_json(r, out.ts);
    });
}

platform::Result<JitoFloorResponse> read_jito_floor_response(std::string_view body) {
    return json::from_text<JitoFloorResponse>(body);
}

platform::Result<JitoFloorResponse> read_jito_floor_response(const std::string& body) {
    // The explicit string_view selects the other overload; passing body itself would call this
    // function again without end.
    return read_jito_floor_response(std::string_view(body));
}

platform::Result<JitoFloorResponse> read_jito_floor_response(const json::Value& value) {
    return json::from_value<JitoFloorResponse>(value);
}

}  // namespace quillon::models::jito_floor
