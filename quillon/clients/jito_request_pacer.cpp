/*
 * Spaces out requests to each engine by handing out start times, and reads the wait an engine asks
 * for in a Retry-After header. A caller books its start under the lock and sleeps outside it, so
 * others can book later starts meanwhile. A hold-off moves the starts booked after it and leaves
 * callers already sleeping alone.
 */
#include "quillon/clients/jito_request_pacer.hpp"

#include <algorithm>
#include <charconv>

namespace quillon::clients {

std::optional<std::chrono::milliseconds> retry_after_wait(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a plain number: "12 s", "-1", a date or a value beyond 64 bits gives
    // no wait at all.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Capping comes before the conversion to milliseconds, so a huge number of seconds cannot
    // overflow the multiplication.
    const std::uint64_t capped = std::min<std::uint64_t>(seconds, kLongestRetryAfter.count());
    return std::chrono::milliseconds(capped * 1000);
}

// A rate of 5 gives 200 ms between starts; 0 means no spacing and must not reach the division.
JitoRequestPacer::JitoRequestPacer(std::uint32_t requests_per_second, platform::TimeSource time)
    : interval_(requests_per_second == 0 ? std::chrono::nanoseconds::zero()
                                         : std::chrono::nanoseconds(std::chrono::seconds(1)) / requests_per_second),
      time_(std::move(time)) {}

JitoRequestPacer::Turn JitoRequestPacer::take_turn(std::optional<std::chrono::nanoseconds> limit, std::stop_token stop,
                                                   std::chrono::nanoseconds* waited) {
    std::chrono::nanoseconds wait{0};
    {
        std::lock_guard lock(mutex_);
        // Without spacing and without a hold-off nothing is waited for, and the clock not read.
        if (interval_ == std::chrono::nanoseconds::zero() && held_until_ == platform::MonotonicClock::time_point{}) {
            if (waited) *waited = wait;
            return Turn::taken;
        }
        const auto now = time_.monotonic();
        // At 200 ms spacing, three callers arriving together at 0 start at 0, 200 and 400 ms.
        const auto start = std::max({now, next_free_, held_until_});
        wait = start - now;
        // Refused before anything is booked, so a caller that will not wait takes no turn from the
        // others.
        if (limit && wait > *limit) return Turn::too_late;
        // The turn stays booked even if the caller is stopped during its pause.
        next_free_ = start + interval_;
        if (held_until_ <= now) held_until_ = {};  // a hold-off that has passed costs nothing more
    }
    if (waited) *waited = wait;
    if (wait > std::chrono::nanoseconds::zero() && !time_.pause(wait, stop)) return Turn::stopped;
    return Turn::taken;
}

void JitoRequestPacer::hold_off(std::chrono::nanoseconds wait) {
    std::lock_guard lock(mutex_);
    // Taking the later time keeps a short hold-off from cutting a longer one.
    held_until_ = std::max(held_until_, time_.monotonic() + wait);
}

// At least one pacer is made even for zero engines, because the lookup subtracts one from the
// count.
JitoPacing::JitoPacing(std::size_t engines, std::uint32_t requests_per_second, platform::TimeSource time) {
    pacers_.reserve(std::max<std::size_t>(engines, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(engines, 1); ++i) {
        pacers_.push_back(std::make_shared<JitoRequestPacer>(requests_per_second, time));
    }
}

JitoRequestPacer& JitoPacing::engine(std::size_t index) const {
    // An index past the end shares the last pacer.
    return *pacers_[std::min(index, pacers_.size() - 1)];
}

}  // namespace quillon::clients
