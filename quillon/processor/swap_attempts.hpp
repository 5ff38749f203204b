#pragma once

// The bookkeeping of the swap attempt loop: what carries over from one attempt to the next of one
// delivery. Each attempt quotes afresh; these values decide what it asks the aggregator for and
// when the loop gives up. Pure: the loop in swap.cpp does the calls and the pauses.

#include <chrono>
#include <cstdint>

#include "platform/error.hpp"

namespace quillon::processor {

// Counted failed attempts after which the request goes back to the queue.
inline constexpr std::uint32_t kMaxCountedSwapAttempts = 20;
// Bundles that did not land and start the next attempt at once, uncounted. Past this many the
// fixed slippage stops widening (it is bounded by the user's own), so further attempts would
// repeat themselves without end: they are counted and paused like any failure.
inline constexpr std::uint32_t kMaxUncountedNotLanded = 20;
// Pause after a counted failed attempt.
inline constexpr std::chrono::milliseconds kSwapAttemptPause{200};
// Accounts given up in every later quote after a request-swap transaction that was too large.
inline constexpr std::uint64_t kMaxAccountsReductionStep = 5;
// Basis points the slippage cap widens by after a bundle that did not land.
inline constexpr std::uint16_t kNotLandedSlippageStep = 10;

// How the next attempt follows a failed one. After an attempt that failed because a service did
// not answer, the pause is the process-wide back-off's, when the road is given one.
enum class NextAttempt : std::uint8_t { at_once, after_pause, after_backoff };

struct SwapAttempts {
    std::uint32_t counted_failures = 0;
    std::uint32_t uncounted_not_landed = 0;
    // Subtracted from the aggregator client's account limit in every quote.
    std::uint64_t max_accounts_reduction = 0;
    // Upper bound of a fixed slippage: the last quote's slippage, widened after bundles that did
    // not land.
    std::uint16_t slippage_cap = 0;
    // The first quote of a delivery asks for a dynamic slippage, every later one for a fixed one.
    bool fixed_slippage = false;

    bool used_up() const { return counted_failures >= kMaxCountedSwapAttempts; }

    void quoted(std::uint16_t slippage_bps) {
        slippage_cap = slippage_bps;
        fixed_slippage = true;
    }

    void transaction_too_large() { max_accounts_reduction += kMaxAccountsReductionStep; }

    NextAttempt counted_failure() {
        ++counted_failures;
        return NextAttempt::after_pause;
    }

    // A counted failure whose cause has `code`: a service that did not answer calls for the back-off.
    NextAttempt counted_failure(platform::ErrorCode code) {
        ++counted_failures;
        const bool outage = code == platform::ErrorCode::unavailable || code == platform::ErrorCode::timed_out;
        return outage ? NextAttempt::after_backoff : NextAttempt::after_pause;
    }

    // The cap widens on every bundle that did not land, saturating at the largest value.
    NextAttempt not_landed() {
        slippage_cap = slippage_cap > UINT16_MAX - kNotLandedSlippageStep
                           ? UINT16_MAX
                           : static_cast<std::uint16_t>(slippage_cap + kNotLandedSlippageStep);
        if (uncounted_not_landed < kMaxUncountedNotLanded) {
            ++uncounted_not_landed;
            return NextAttempt::at_once;
        }
        return counted_failure();
    }
};

}  // namespace quillon::processor
