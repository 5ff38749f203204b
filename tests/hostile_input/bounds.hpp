#pragma once

// Loose cost bounds for reading hostile input: the CPU time of the thread that does the work (not
// wall time, which measures the machine's load as much as the reader) and the peak of heap bytes
// held through operator new while the work runs (the test binary counts every allocation it makes).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace hostile_input {

// CPU time: a linear read of the largest bodies takes well under a second on a quiet machine and
// somewhat more on a busy one (caches and cores are shared); a read that grows with the square of
// a 2 MiB body would take hours, so a generous bound still tells the two apart.
inline constexpr std::chrono::milliseconds kTimeBound{10000};
inline constexpr std::size_t kMemoryBound = 64u << 20;

struct Cost {
    std::chrono::milliseconds time{0};  // CPU time of the calling thread
    std::size_t peak_bytes = 0;  // above the heap in use when the work started
};

// Runs `work` on the calling thread and measures what it cost.
Cost measure(const std::function<void()>& work);

// "12 ms, 3.1 MiB" for failure messages.
std::string describe(const Cost& cost);

// Whether `cost` stays within the bounds, `input_bytes` of input allowed on top of the memory bound.
bool within_bounds(const Cost& cost, std::size_t input_bytes);

// `depth` arrays opened and closed: "[[[...]]]".
std::string nested_arrays(std::size_t depth);
// `depth` objects each holding the next under "a": {"a":{"a":...{}}}.
std::string nested_objects(std::size_t depth);

}  // namespace hostile_input
