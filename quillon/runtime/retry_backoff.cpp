/*
 * Turns a run of failures into a growing pause, and publishes the current pause as a metric
 * whenever the run grows or is reset.
 */
#include "quillon/runtime/retry_backoff.hpp"

#include <algorithm>

#include "platform/service_metrics.hpp"

namespace quillon::runtime {

std::chrono::milliseconds retry_pause(std::uint64_t failures, const RetryBackoffPolicy& policy) {
    if (failures == 0) return std::chrono::milliseconds{0};
    std::chrono::milliseconds pause = std::min(policy.first, policy.longest);
    // Doubling zero never reaches the ceiling, so the loop below would run once per earlier
    // failure.
    if (pause.count() <= 0) return std::chrono::milliseconds{0};
    // Doubling stops at the ceiling, so no count of failures can overflow it.
    for (std::uint64_t i = 1; i < failures && pause < policy.longest; ++i) pause = std::min(pause * 2, policy.longest);
    return pause;
}

std::chrono::milliseconds RetryBackoff::failed() {
    // fetch_add returns the count before this failure, hence the + 1.
    const auto pause = retry_pause(failures_.fetch_add(1, std::memory_order_relaxed) + 1, policy_);
    platform::metrics::service_metrics().retry_pause_seconds.set(std::chrono::duration<double>(pause).count());
    return pause;
}

void RetryBackoff::succeeded() {
    failures_.store(0, std::memory_order_relaxed);
    platform::metrics::service_metrics().retry_pause_seconds.set(0);
}

}  // namespace quillon::runtime
