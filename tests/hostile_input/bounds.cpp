/*
 * Replaces the global operator new and delete so that allocations made through them keep two
 * shared counters: bytes in use and the highest level seen. measure() pulls the peak down to the
 * current level, runs the work and reports how far the peak rose, with the CPU time spent. The
 * counters cover the whole process, so heap use by other threads during the work counts too, while
 * the CPU time is the calling thread's alone.
 */
#include "tests/hostile_input/bounds.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "tests/hostile_input/cpu_time.hpp"

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_allocation(std::size_t size) {
    // malloc(0) may return null, which the next line would take for exhausted memory.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // Counts the block's usable size, which counted_release can ask for again, so no size has to
    // be stored. fetch_add returns the old total, hence the second addition.
    const auto now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    auto peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has recorded a higher
    // one.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_release(void* p) noexcept {
    if (p == nullptr) return;
    g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace hostile_input {

Cost measure(const std::function<void()>& work) {
    const auto start_bytes = g_in_use.load();
    g_peak.store(start_bytes);
    const auto start = thread_cpu_time();
    work();
    Cost cost;
    cost.time = std::chrono::duration_cast<std::chrono::milliseconds>(thread_cpu_time() - start);
    const auto peak = g_peak.load();
    cost.peak_bytes = peak > start_bytes ? peak - start_bytes : 0;
    return cost;
}

std::string describe(const Cost& cost) {
    return fmt::format("{} ms CPU, {:.1f} MiB", cost.time.count(), static_cast<double>(cost.peak_bytes) / (1 << 20));
}

bool within_bounds(const Cost& cost, std::size_t input_bytes) {
    return cost.time < kTimeBound && cost.peak_bytes < kMemoryBound + input_bytes;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
    std::string out;
    // Six bytes a level, five to open and one to close, plus the innermost pair: depth 2 gives 14
    // bytes.
    out.reserve(depth * 6 + 2);
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "{}";
    out.append(depth, '}');
    return out;
}

}  // namespace hostile_input
