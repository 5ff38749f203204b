/*
 * Simulates waiting by adding durations to per-thread clocks kept in one map under one mutex. The
 * hooks from pause() and clock() share that map, so a thread's time moves only by the pauses it
 * takes itself. A thread that reaches the horizon blocks in take(), where wait_parked() can count
 * it.
 */
#include "fakes/virtual_pauses.hpp"

namespace fakes {

VirtualPauses::VirtualPauses(std::chrono::nanoseconds horizon) : horizon_(horizon) {}

platform::Pause VirtualPauses::pause() {
    return [this](std::chrono::nanoseconds duration, std::stop_token stop) { return take(duration, stop); };
}

platform::MonotonicNow VirtualPauses::clock() {
    return [this] {
        std::lock_guard lock(mutex_);
        return platform::MonotonicClock::time_point{} + clocks_[std::this_thread::get_id()];
    };
}

platform::TimeSource VirtualPauses::time_source(std::int64_t wall_start_ms) {
    platform::MonotonicNow monotonic = clock();
    platform::WallNow wall = [monotonic, wall_start_ms] {
        return wall_start_ms +
               std::chrono::duration_cast<std::chrono::milliseconds>(monotonic().time_since_epoch()).count();
    };
    return platform::TimeSource(std::move(wall), std::move(monotonic), pause());
}

bool VirtualPauses::take(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    asked_.push_back(duration);
    auto& now = clocks_[std::this_thread::get_id()];
    // Comparing with the time left avoids adding a huge duration to the clock, which could
    // overflow. With a horizon of 10 s and a clock at 7 s, 2 s passes but 3 s parks.
    if (duration < horizon_ - now) {
        now += duration;
        return !stop.stop_requested();
    }
    ++parked_;
    changed_.notify_all();
    // The predicate stays false, so the notification meant for wait_parked() cannot release a
    // parked thread; a stop request can.
    changed_.wait(lock, stop, [] { return false; });
    --parked_;
    return false;
}

bool VirtualPauses::wait_parked(std::size_t threads, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return parked_ >= threads; });
}

std::vector<std::chrono::nanoseconds> VirtualPauses::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace fakes
