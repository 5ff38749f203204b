/*
 * Keeps the latest readings and ended loops that the service's parts report, and turns them into
 * readiness facts and text lines. Read times are stored as monotonic nanoseconds in atomics and
 * become ages only when asked for; the keeper balance and the ended loops sit behind one mutex. A
 * snapshot from readiness_facts goes to unmet_conditions, which needs no lock of its own.
 */
#include "quillon/observability/service_signals.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace quillon::observability {

std::vector<std::string> unmet_conditions(const ReadinessFacts& facts) {
    std::vector<std::string> lines;
    if (!facts.consumer_attached) lines.emplace_back("consumer not attached to the intake queue");
    // A reading never made counts as unmet, like a stale one. The limit itself still passes: an
    // age of exactly 5 s is fresh.
    if (!facts.blockhash_age || *facts.blockhash_age > kBlockhashFreshness) {
        lines.push_back(fmt::format("no blockhash read within the last {} s", kBlockhashFreshness.count()));
    }
    if (!facts.tip_accounts_loaded) lines.emplace_back("tip accounts not loaded");
    if (!facts.tip_floor_age || *facts.tip_floor_age > kTipFloorFreshness) {
        lines.push_back(fmt::format("no tip floor read within the last {} s", kTipFloorFreshness.count()));
    }
    // Without a threshold the balance is not judged, even when it was never read.
    if (facts.keeper_min_balance) {
        if (!facts.keeper_balance) {
            lines.emplace_back("keeper balance not read yet");
        } else if (*facts.keeper_balance < *facts.keeper_min_balance) {
            lines.push_back(fmt::format("keeper balance {} lamports below KEEPER_MIN_BALANCE_LAMPORTS {}",
                                        *facts.keeper_balance, *facts.keeper_min_balance));
        }
    }
    return lines;
}

// With min 100, successive reads of 120, 90 and 80 give false, true, false, so a balance that
// stays low is reported once.
bool crossed_below(std::optional<std::uint64_t> previous, std::uint64_t lamports, std::uint64_t min) {
    return lamports < min && (!previous || *previous >= min);
}

ServiceSignals::ServiceSignals(platform::TimeSource time, std::optional<std::uint64_t> keeper_min_balance)
    : time_(std::move(time)), keeper_min_balance_(keeper_min_balance) {}

std::int64_t ServiceSignals::now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time_.monotonic().time_since_epoch()).count();
}

std::optional<std::chrono::nanoseconds> ServiceSignals::age(std::int64_t at) const {
    // The marker must be caught before the subtraction: it is INT64_MIN, and taking it from a
    // positive clock value would overflow.
    if (at == kNever) return std::nullopt;
    return std::chrono::nanoseconds(now_ns() - at);
}

double ServiceSignals::age_seconds(std::int64_t at) const {
    const auto found = age(at);
    if (!found) return std::numeric_limits<double>::infinity();
    return std::chrono::duration<double>(*found).count();
}

bool ServiceSignals::keeper_balance_read(std::uint64_t lamports) {
    std::lock_guard lock(mutex_);
    // Comparing and storing under one lock keeps two concurrent low reads from both seeing the old
    // balance and both reporting the crossing.
    const bool crossed = keeper_min_balance_ && crossed_below(keeper_balance_, lamports, *keeper_min_balance_);
    keeper_balance_ = lamports;
    return crossed;
}

void ServiceSignals::loop_ended(std::string_view name) {
    std::lock_guard lock(mutex_);
    ended_loops_.emplace_back(name);
}

std::vector<std::string> ServiceSignals::ended_loops() const {
    std::lock_guard lock(mutex_);
    return ended_loops_;
}

ReadinessFacts ServiceSignals::readiness_facts() const {
    ReadinessFacts facts;
    facts.consumer_attached = consumer_attached_.load();
    facts.blockhash_age = age(blockhash_read_at_.load());
    facts.tip_accounts_loaded = tip_accounts_loaded_.load();
    facts.tip_floor_age = age(tip_floor_read_at_.load());
    // The threshold is const, so it is read without the lock; the atomics are loaded one by one,
    // so the facts may be moments apart.
    facts.keeper_min_balance = keeper_min_balance_;
    std::lock_guard lock(mutex_);
    facts.keeper_balance = keeper_balance_;
    return facts;
}

}  // namespace quillon::observability
