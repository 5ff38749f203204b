#include "quillon/background/jito_floor_and_solana_blockhash_poller.hpp"

#include "platform/service_metrics.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "platform/runtime.hpp"
#include "quillon/models/jito_floor.hpp"

namespace quillon::background {

namespace {

// 2^64, the first lamport value that no longer fits.
constexpr double kFirstUnrepresentableLamports = 18446744073709551616.0;

// Each loop is a thread's whole body: a failure thrown in it is logged and the loop starts again
// after its period. A blockhash loop that vanished would leave every later transaction with a
// stale blockhash.
void run_blockhash_loop(const solana::RpcClient& rpc, clients::LatestBlockhashHolder& latest_blockhash,
                        std::chrono::milliseconds pause, const platform::TimeSource& time,
                        observability::ServiceSignals* signals, std::stop_token stop) {
    platform::run_restarting("Solana blockhash poller", pause, time, stop, [&] {
        while (!stop.stop_requested()) {
            if (refresh_solana_blockhash(rpc, latest_blockhash, stop) && signals) signals->blockhash_read();
            if (!time.pause(pause, stop)) return;
        }
    });
}

void run_jito_floor_loop(const platform::HttpClient& http, const std::string& url,
                         std::atomic<std::uint64_t>& jito_tip_floor, std::uint64_t jito_tip_max_amount,
                         const PollerPauses& pauses, const platform::TimeSource& time, std::stop_token stop) {
    platform::run_restarting("Jito floor poller", pauses.jito_floor, time, stop, [&] {
        while (!stop.stop_requested()) {
            if (refresh_jito_floor(http, url, jito_tip_floor, jito_tip_max_amount, stop, pauses.jito_floor_limit) &&
                pauses.signals) {
                pauses.signals->tip_floor_read();
            }
            if (!time.pause(pauses.jito_floor, stop)) return;
        }
    });
}

}  // namespace

std::uint64_t jito_floor_lamports(double landed_sol, std::uint64_t jito_tip_max_amount) {
    const double lamports = landed_sol * kLamportsPerSol;
    std::uint64_t floor = 0;
    if (!(lamports > 0)) {
        floor = 0;  // NaN, zero and negative amounts
    } else if (lamports >= kFirstUnrepresentableLamports) {
        floor = std::numeric_limits<std::uint64_t>::max();
    } else {
        floor = static_cast<std::uint64_t>(lamports);  // truncates toward zero
    }
    return std::min(floor, jito_tip_max_amount);
}

std::string jito_floor_url(std::string_view trelk_worker_url) {
    std::string url(trelk_worker_url);
    url.append(kJitoFloorPath);
    return url;
}

bool refresh_solana_blockhash(const solana::RpcClient& rpc, clients::LatestBlockhashHolder& latest_blockhash,
                              std::stop_token stop) {
    auto latest = rpc.get_latest_blockhash(solana::Commitment::confirmed, stop);
    if (!latest) {
        if (stop.stop_requested()) return false;  // abandoned by the stop, not a failed fetch
        spdlog::warn("Failed to get solana latest blockhash due to: {}", latest.error().message);
        return false;
    }
    spdlog::debug("SOLANA SLOT: {}", latest->context_slot);
    latest_blockhash.store(latest->blockhash, latest->last_valid_block_height, latest->context_slot);
    return true;
}

bool refresh_jito_floor(const platform::HttpClient& http, const std::string& url,
                        std::atomic<std::uint64_t>& jito_tip_floor, std::uint64_t jito_tip_max_amount,
                        std::stop_token stop, std::optional<std::chrono::milliseconds> limit) {
    // Texts show the setting's origin and the path appended to it.
    const auto own_path_at = url.ends_with(kJitoFloorPath) ? url.size() - kJitoFloorPath.size() : std::string::npos;
    auto response = http.labelled(platform::metrics::service::tip_floor).get(url, limit, stop, own_path_at);
    if (!response) {
        if (stop.stop_requested()) return false;  // abandoned by the stop, not a failed fetch
        spdlog::warn("Failed to fetch jito floor: {}", response.error().message);
        return false;
    }
    // The status is not looked at: an error reply whose body is a floor record counts.
    auto floor = models::jito_floor::read_jito_floor_response(std::string_view(response->body));
    if (!floor) {
        spdlog::warn("Failed to parse jito floor response into struct due to: {}", floor.error().message);
        return false;
    }
    const std::uint64_t lamports = jito_floor_lamports(floor->landed75, jito_tip_max_amount);
    jito_tip_floor.store(lamports, std::memory_order_relaxed);
    spdlog::debug("Updated jito floor price to: {}", lamports);
    return true;
}

void poll_jito_floor_and_solana_blockhash(std::shared_ptr<const solana::RpcClient> rpc,
                                          std::shared_ptr<clients::LatestBlockhashHolder> latest_blockhash,
                                          std::shared_ptr<std::atomic<std::uint64_t>> jito_tip_floor,
                                          std::string trelk_worker_url, std::uint64_t jito_tip_max_amount,
                                          std::stop_token stop, PollerPauses pauses, platform::TimeSource time) {
    // Used by the tip-floor loop alone, for the life of the task, so its connections are reused.
    platform::HttpClient http;
    spdlog::info("Starting jito floor and solana blockhash poller task");
    // Starting the tip-floor thread may fail too: then both loops start again after a period.
    platform::run_restarting("Jito floor and solana blockhash poller", pauses.blockhash, time, stop, [&] {
        // Both loops end on the caller's stop; leaving this scope joins the tip-floor thread.
        std::jthread jito_floor_loop(
            [http, url = jito_floor_url(trelk_worker_url), jito_tip_floor, jito_tip_max_amount, pauses, time, stop](std::stop_token) {
                run_jito_floor_loop(http, url, *jito_tip_floor, jito_tip_max_amount, pauses, time, stop);
            });
        run_blockhash_loop(*rpc, *latest_blockhash, pauses.blockhash, time, pauses.signals.get(), stop);
    });
}

}  // namespace quillon::background
