#pragma once

// Turns for the calls made to one block engine. Engines allow each client a few calls per second
// and answer 429 beyond; a pacer spaces the calls to its engine evenly at the configured rate
// (none: no spacing) and holds them back while the engine has asked, by a 429's Retry-After, to
// be left alone. Calls wait their turn rather than fail; a caller with a limit of its own learns
// when its turn would come too late, without taking one. One pacer per engine for the whole
// process, shared by every client and task that calls it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time_source.hpp"

namespace quillon::clients {

// The longest Retry-After obeyed: a status check's whole budget. An engine asking for more is
// asked again after this.
inline constexpr std::chrono::seconds kLongestRetryAfter{10};

// The wait a 429's Retry-After asks for: a number of seconds, capped at kLongestRetryAfter; none
// when the header is absent or not a number of seconds (an HTTP date is not obeyed).
std::optional<std::chrono::milliseconds> retry_after_wait(std::optional<std::string_view> header);

class JitoRequestPacer {
public:
    enum class Turn { taken, too_late, stopped };

    // `requests_per_second` 0: no spacing, only the engine's own hold-offs.
    JitoRequestPacer(std::uint32_t requests_per_second, platform::TimeSource time);

    // Waits for the next turn of this engine and takes it. With a `limit`, a turn that would come
    // later than that from now is not taken (too_late, no wait); `stop` ends the wait (stopped;
    // the turn is then lost to everyone). `waited`, when given, receives the time waited.
    Turn take_turn(std::optional<std::chrono::nanoseconds> limit = std::nullopt, std::stop_token stop = {},
                   std::chrono::nanoseconds* waited = nullptr);

    // The engine asked not to be called for `wait`: no turn starts before it has passed.
    void hold_off(std::chrono::nanoseconds wait);

private:
    const std::chrono::nanoseconds interval_;  // zero: no spacing
    const platform::TimeSource time_;
    std::mutex mutex_;
    platform::MonotonicClock::time_point next_free_{};
    platform::MonotonicClock::time_point held_until_{};
};

// The pacers of every block engine, in the order of the engine list; copies share them.
class JitoPacing {
public:
    JitoPacing(std::size_t engines, std::uint32_t requests_per_second, platform::TimeSource time);

    // The pacer of engine `index` (an index past the list gets the last one's).
    JitoRequestPacer& engine(std::size_t index) const;

private:
    std::vector<std::shared_ptr<JitoRequestPacer>> pacers_;
};

}  // namespace quillon::clients
