#pragma once

// The CPU time the calling thread has used. Cost bounds are kept on it rather than on the wall
// clock: a reader's work is the same on a quiet machine and on one where other builds and tests
// take most of the cores, while its wall time grows with the load.

#include <time.h>

#include <chrono>

namespace hostile_input {

inline std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace hostile_input
