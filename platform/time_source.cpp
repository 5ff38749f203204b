/*
 * Binds the default time source to the real clocks and sleep, through the constructor that takes
 * hooks.
 */
#include "platform/time_source.hpp"

#include "platform/runtime.hpp"

namespace platform {

TimeSource::TimeSource() : TimeSource(&now_ms, &MonotonicClock::now, &sleep_for) {}

TimeSource::TimeSource(WallNow wall_ms, MonotonicNow monotonic, Pause pause)
    : wall_ms_(std::move(wall_ms)), monotonic_(std::move(monotonic)), pause_(std::move(pause)) {}

}  // namespace platform
