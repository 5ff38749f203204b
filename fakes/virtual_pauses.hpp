#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/time_source.hpp"

namespace fakes {

// Pauses taken on a clock of the test's own instead of real time, so that a test counts what a
// pausing loop does within a span exactly, however busy the machine. Every thread that pauses has
// its own clock, starting at zero; attempts take no time on it. A pause that ends before the
// horizon returns at once and moves that thread's clock on; the first that would reach the
// horizon parks the thread until the stop.
class VirtualPauses {
public:
    explicit VirtualPauses(std::chrono::nanoseconds horizon);
    VirtualPauses(const VirtualPauses&) = delete;
    VirtualPauses& operator=(const VirtualPauses&) = delete;

    // The hook to hand to the loop; it refers to this object, which must outlive the loop.
    platform::Pause pause();
    // Reads the calling thread's clock (its pauses so far, from a zero time point), for code that
    // keeps a deadline over its pauses. Refers to this object too.
    platform::MonotonicNow clock();
    // A whole time source on these clocks: its pauses are pause(), its monotonic time clock(),
    // and its wall time `wall_start_ms` plus the calling thread's clock. Refers to this object.
    platform::TimeSource time_source(std::int64_t wall_start_ms = 0);

    // Waits (in real time, at most `limit`) until `threads` threads are parked at the horizon.
    bool wait_parked(std::size_t threads, std::chrono::milliseconds limit) const;

    // Every pause asked for, in the order asked, those taken and those parked at the horizon.
    std::vector<std::chrono::nanoseconds> asked() const;

private:
    bool take(std::chrono::nanoseconds duration, std::stop_token stop);

    const std::chrono::nanoseconds horizon_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::map<std::thread::id, std::chrono::nanoseconds> clocks_;
    std::vector<std::chrono::nanoseconds> asked_;
    std::size_t parked_ = 0;
};

}  // namespace fakes
