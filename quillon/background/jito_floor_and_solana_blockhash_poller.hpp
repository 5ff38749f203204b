#pragma once

// Keeps two shared values current for the rest of the service: the latest Solana blockhash with
// its last valid block height and slot (the sending client's holder) and the Jito tip floor (the crafting
// client's), the lamport amount every tip transfer pays. A failed fetch keeps the previous value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "quillon/clients/latest_blockhash_holder.hpp"
#include "quillon/observability/service_signals.hpp"
#include "solana/rpc_client.hpp"

namespace quillon::background {

inline constexpr std::string_view kJitoFloorPath = "/jito-floor";
inline constexpr double kLamportsPerSol = 1'000'000'000.0;

// Pauses after each attempt and the time source they are taken on; the service's own values by
// default, tests shorten them or take them on a clock of their own.
struct PollerPauses {
    std::chrono::milliseconds blockhash{200};
    std::chrono::milliseconds jito_floor{10000};
    // Limit of one tip-floor request: a worker that never answers would otherwise hold the loop,
    // and the floor would never follow the worker again. A reply later than one poll period is
    // stale anyway.
    std::chrono::milliseconds jito_floor_limit{10000};
    // Told of each blockhash and tip floor read, for readiness and the age gauges; none: not told.
    std::shared_ptr<observability::ServiceSignals> signals = nullptr;
};

// The tip floor for a landed-tip amount in SOL: the lamport value converted with saturation
// (NaN and negatives give 0, 2^64 and beyond the largest value, the rest truncated toward zero),
// then capped at `jito_tip_max_amount`.
std::uint64_t jito_floor_lamports(double landed_sol, std::uint64_t jito_tip_max_amount);

// "{trelk_worker_url}/jito-floor": the setting is used as written, without separator handling.
std::string jito_floor_url(std::string_view trelk_worker_url);

// One blockhash attempt: getLatestBlockhash with commitment confirmed into the holder. `stop`
// abandons a call under way (without a log line), so a silent node cannot hold a shutdown for
// the RPC client's whole time-out.
// True when a blockhash was stored.
bool refresh_solana_blockhash(const solana::RpcClient& rpc, clients::LatestBlockhashHolder& latest_blockhash,
                              std::stop_token stop = {});

// One tip-floor attempt: GET of `url` within `limit`, its body read whatever the status,
// landed75 converted and stored. `stop` abandons a request under way (without a log line). True
// when a floor was stored.
bool refresh_jito_floor(const platform::HttpClient& http, const std::string& url,
                        std::atomic<std::uint64_t>& jito_tip_floor, std::uint64_t jito_tip_max_amount,
                        std::stop_token stop = {},
                        std::optional<std::chrono::milliseconds> limit = PollerPauses{}.jito_floor_limit);

// The task body: the two loops over the shared cells, the tip-floor loop on a thread of its own,
// started first, and the blockhash loop on the calling thread. Each attempts at once and then
// after every pause, taken on `time`; returns (with both loops ended) once `stop` is requested.
void poll_jito_floor_and_solana_blockhash(std::shared_ptr<const solana::RpcClient> rpc,
                                          std::shared_ptr<clients::LatestBlockhashHolder> latest_blockhash,
                                          std::shared_ptr<std::atomic<std::uint64_t>> jito_tip_floor,
                                          std::string trelk_worker_url, std::uint64_t jito_tip_max_amount,
                                          std::stop_token stop, PollerPauses pauses = {},
                                          platform::TimeSource time = {});

}  // namespace quillon::background
