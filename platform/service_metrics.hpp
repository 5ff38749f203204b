#pragma once

// Every time series the service exports, in one place: names, help texts, label names and bucket
// bounds. docs/METRICS.md describes each with a query. The parts of the service record into these
// at the points where the events happen, one call per event; label values come from the closed sets
// below, never from outside input.

#include <functional>
#include <string_view>

#include "platform/metrics.hpp"

namespace platform::metrics {

// Label values.
namespace outcome {
inline constexpr std::string_view landed = "landed";
inline constexpr std::string_view terminal = "terminal";
inline constexpr std::string_view retried = "retried";
}  // namespace outcome

namespace bundle_result {
inline constexpr std::string_view landed = "landed";
inline constexpr std::string_view not_landed = "not_landed";
inline constexpr std::string_view no_bundle_id = "no_bundle_id";
inline constexpr std::string_view simulation_refused = "simulation_refused";
}  // namespace bundle_result

// The outside services an HTTP call is made to.
namespace service {
inline constexpr std::string_view rpc = "rpc";
inline constexpr std::string_view jito = "jito";
inline constexpr std::string_view signature = "signature";
inline constexpr std::string_view aggregator = "aggregator";
inline constexpr std::string_view tip_floor = "tip_floor";
inline constexpr std::string_view heartbeat = "heartbeat";
}  // namespace service

struct ServiceMetrics {
    Family<Counter>& requests_settled;          // kind, outcome
    Family<Histogram>& request_settle_seconds;  // kind, outcome
    Gauge& deliveries_in_flight;
    Gauge& retry_pause_seconds;
    Family<Counter>& bundles;  // result
    Histogram& bundle_landing_seconds;
    Family<Counter>& sweep_transactions;  // result
    Counter& tips_paid_lamports;
    Histogram& bundle_tip_lamports;
    Family<Counter>& outside_calls;              // service, result
    Family<Histogram>& outside_call_seconds;     // service
    Family<Counter>& broker_publications;        // exchange, result
    Counter& republishes;
    Gauge& keeper_balance_lamports;
};

// The families in the process registry, made at the first call.
ServiceMetrics& service_metrics();

// The ages the service reports, read at each scrape: seconds since the latest blockhash and tip
// floor were read (+Inf before the first read). A later call replaces the readers.
void set_age_readers(std::function<double()> blockhash_age_seconds, std::function<double()> tip_floor_age_seconds);

// The standard process_* families, read from /proc at each scrape.
void register_process_metrics(Registry& registry);

// The result label of an HTTP exchange that ended with `status`: "2xx", "4xx", "429", "5xx", or
// "other" (1xx, 3xx).
std::string_view status_result(long status);

}  // namespace platform::metrics
