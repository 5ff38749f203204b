#include "platform/runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace platform {

void run_restarting(std::string_view name, std::chrono::nanoseconds period, const TimeSource& time, std::stop_token stop,
                    const std::function<void()>& loop) {
    while (!stop.stop_requested()) {
        try {
            loop();
            return;
        } catch (const std::exception& failure) {
            spdlog::error("{} failed with an exception, starting again after its period: {}", name, failure.what());
        } catch (...) {
            spdlog::error("{} failed with an exception, starting again after its period", name);
        }
        // A pause that itself throws must not end the task either: the next round waits again.
        try {
            if (!time.pause(period, stop)) return;
        } catch (...) {
            if (!sleep_for(period, stop)) return;
        }
    }
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    // Deadlines are computed as now + duration: cap the duration so a huge pause (a setting of
    // the 64-bit maximum) cannot overflow into the past and turn into no pause at all.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    duration = std::min(duration, kLongest);
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace platform
