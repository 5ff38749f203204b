#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <utility>

namespace platform {

// Monotonic clock for deadlines and pauses.
using MonotonicClock = std::chrono::steady_clock;
// The three readings a time source is made of, as hooks: a virtual source supplies its own.
using WallNow = std::function<std::int64_t()>;
using MonotonicNow = std::function<MonotonicClock::time_point()>;
// A pause that returns false when `stop` cut it short.
using Pause = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;

// Where the service reads the time and takes its pauses: wall time for what it reports (span
// start and end times, the request expiry rule), monotonic time for deadlines, and pauses that a
// stop token ends. The composition root builds one and hands copies to every part; tests hand a
// virtual one instead, so that loops, deadlines and expiries run on a clock of the test's own
// and attempts are counted exactly. Copies are cheap.
class TimeSource {
public:
    // Real time: the system clock, the steady clock and a sleep that the stop token cuts short.
    TimeSource();
    TimeSource(WallNow wall_ms, MonotonicNow monotonic, Pause pause);

    // Milliseconds since the Unix epoch, UTC.
    std::int64_t wall_ms() const { return wall_ms_(); }
    MonotonicClock::time_point monotonic() const { return monotonic_(); }
    // Pauses for `duration` unless `stop` is requested first: false when the stop ended it.
    bool pause(std::chrono::nanoseconds duration, std::stop_token stop = {}) const {
        return pause_(duration, std::move(stop));
    }

    // The monotonic reading as a hook, for a part that keeps its own expiries (a cache).
    const MonotonicNow& monotonic_hook() const { return monotonic_; }

private:
    WallNow wall_ms_;
    MonotonicNow monotonic_;
    Pause pause_;
};

}  // namespace platform
