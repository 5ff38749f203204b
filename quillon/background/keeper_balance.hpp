#pragma once

// Watches the keeper's balance: it pays every fee and tip, and a keeper that ran dry fails every
// request (and every failure retries). The balance goes to the metrics gauge and to readiness; when
// a threshold is set, one ERROR line says when it falls below it.

#include <chrono>
#include <memory>
#include <stop_token>

#include "platform/time_source.hpp"
#include "quillon/observability/service_signals.hpp"
#include "solana/pubkey.hpp"
#include "solana/rpc_client.hpp"

namespace quillon::background {

inline constexpr std::chrono::seconds kKeeperBalancePeriod{30};

// One read: getBalance (commitment confirmed) of `keeper` into the gauge and `signals`. A failed read
// keeps the previous balance and is logged at WARN.
void read_keeper_balance(const solana::RpcClient& rpc, const solana::Pubkey& keeper,
                         observability::ServiceSignals& signals, std::stop_token stop = {});

// The task body: a read at once and after every `period` on `time`, until `stop`.
void watch_keeper_balance(std::shared_ptr<const solana::RpcClient> rpc, solana::Pubkey keeper,
                          std::shared_ptr<observability::ServiceSignals> signals, std::stop_token stop,
                          platform::TimeSource time, std::chrono::nanoseconds period = kKeeperBalancePeriod);

}  // namespace quillon::background
