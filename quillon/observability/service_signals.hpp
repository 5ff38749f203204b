#pragma once

// What the health and readiness answers are made of: each part of the service reports here when it
// reads what the instance needs (a blockhash, the tip floor, the keeper's balance) and when its loop
// ends, and the listener judges the instance from that on the service's time source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time_source.hpp"

namespace quillon::observability {

// Longest ages of the readings a ready instance has.
inline constexpr std::chrono::seconds kBlockhashFreshness{5};
inline constexpr std::chrono::seconds kTipFloorFreshness{60};

// The facts readiness is judged on, as of one moment.
struct ReadinessFacts {
    bool consumer_attached = false;
    std::optional<std::chrono::nanoseconds> blockhash_age;  // none before the first read
    bool tip_accounts_loaded = false;
    std::optional<std::chrono::nanoseconds> tip_floor_age;
    std::optional<std::uint64_t> keeper_balance;  // none before the first read
    std::optional<std::uint64_t> keeper_min_balance;  // none: no threshold
};

// One line per unmet condition, in a fixed order; empty when the instance is ready. The lines name
// no URL and no secret.
std::vector<std::string> unmet_conditions(const ReadinessFacts& facts);

// Whether a keeper balance read of `lamports` is the one that goes below `min`: the first read
// below it after one at or above it (or after none).
bool crossed_below(std::optional<std::uint64_t> previous, std::uint64_t lamports, std::uint64_t min);

// Shared by the service's parts; every member is safe to call from any thread.
class ServiceSignals {
public:
    explicit ServiceSignals(platform::TimeSource time = {}, std::optional<std::uint64_t> keeper_min_balance = {});

    void set_consumer_attached(bool attached) { consumer_attached_.store(attached); }
    void blockhash_read() { blockhash_read_at_.store(now_ns()); }
    void tip_floor_read() { tip_floor_read_at_.store(now_ns()); }
    void set_tip_accounts_loaded() { tip_accounts_loaded_.store(true); }
    // Stores the balance; true when this read crossed below the threshold.
    bool keeper_balance_read(std::uint64_t lamports);
    std::optional<std::uint64_t> keeper_min_balance() const { return keeper_min_balance_; }

    // A loop of the service (the consume loop, a background task) ended while the service was not
    // stopping: the instance is no longer alive.
    void loop_ended(std::string_view name);
    std::vector<std::string> ended_loops() const;

    ReadinessFacts readiness_facts() const;
    // Seconds since the latest read, +Inf before the first.
    double blockhash_age_seconds() const { return age_seconds(blockhash_read_at_.load()); }
    double tip_floor_age_seconds() const { return age_seconds(tip_floor_read_at_.load()); }

private:
    static constexpr std::int64_t kNever = INT64_MIN;
    std::int64_t now_ns() const;
    std::optional<std::chrono::nanoseconds> age(std::int64_t at) const;
    double age_seconds(std::int64_t at) const;

    platform::TimeSource time_;
    const std::optional<std::uint64_t> keeper_min_balance_;
    std::atomic<bool> consumer_attached_{false};
    std::atomic<bool> tip_accounts_loaded_{false};
    std::atomic<std::int64_t> blockhash_read_at_{kNever};
    std::atomic<std::int64_t> tip_floor_read_at_{kNever};
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> keeper_balance_;
    std::vector<std::string> ended_loops_;
};

}  // namespace quillon::observability
