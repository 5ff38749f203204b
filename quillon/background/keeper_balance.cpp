/*
 * Reads one account's lamport balance over RPC and publishes it first to the metrics gauge and
 * then to the shared signals. The watch task repeats that read with a pause in between, and one
 * stop token is handed to the call, the pause and the loop. A read that fails returns before
 * either destination is touched, so both change only on a valid reply.
 */
#include "quillon/background/keeper_balance.hpp"

#include <spdlog/spdlog.h>

#include "platform/runtime.hpp"
#include "platform/service_metrics.hpp"

namespace quillon::background {

void read_keeper_balance(const solana::RpcClient& rpc, const solana::Pubkey& keeper,
                         observability::ServiceSignals& signals, std::stop_token stop) {
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    params.push_back(keeper.to_base58());
    params.push_back({{"commitment", "confirmed"}});
    auto result = rpc.call("getBalance", std::move(params), stop);
    if (!result) {
        // A call that failed after a stop was requested is part of shutting down, so it gets no
        // warning.
        if (stop.stop_requested()) return;
        spdlog::warn("Failed to read the keeper's balance due to: {}", result.error().message);
        return;
    }
    // A reply that is no object takes the end iterator too, so one test covers both shapes before
    // value is dereferenced.
    const auto value = result->is_object() ? result->find("value") : result->end();
    if (value == result->end() || !value->is_number_unsigned()) {
        spdlog::warn("Failed to read the keeper's balance due to: the reply holds no balance");
        return;
    }
    const auto lamports = value->get<std::uint64_t>();
    platform::metrics::service_metrics().keeper_balance_lamports.set(static_cast<double>(lamports));
    if (signals.keeper_balance_read(lamports)) {
        spdlog::error("The keeper's balance {} lamports fell below KEEPER_MIN_BALANCE_LAMPORTS {}; the instance is "
                      "not ready until it is back above",
                      lamports, signals.keeper_min_balance().value_or(0));
    }
}

void watch_keeper_balance(std::shared_ptr<const solana::RpcClient> rpc, solana::Pubkey keeper,
                          std::shared_ptr<observability::ServiceSignals> signals, std::stop_token stop,
                          platform::TimeSource time, std::chrono::nanoseconds period) {
    platform::run_restarting("Keeper balance watch", period, time, stop, [&] {
        while (!stop.stop_requested()) {
            read_keeper_balance(*rpc, keeper, *signals, stop);
            if (!time.pause(period, stop)) return;
        }
    });
}

}  // namespace quillon::background
