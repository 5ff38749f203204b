#pragma once

// What the kernel says about a process: CPU time used, resident memory, threads. Read from
// /proc/<pid>/stat and /proc/<pid>/status; the parsers are pure so tests feed them text.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace sandbox {

struct ProcSample {
    std::uint64_t cpu_ticks = 0;  // user + system, in clock ticks
    std::uint64_t rss_kb = 0;
    std::uint64_t threads = 0;
};

// User + system ticks (fields 14 and 15) of a /proc/<pid>/stat line. The command name in
// parentheses may hold spaces and parentheses itself: fields are counted after its last ')'.
std::optional<std::uint64_t> cpu_ticks_from_stat(std::string_view stat);
// VmRSS (kB) and Threads of a /proc/<pid>/status text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> rss_and_threads_from_status(std::string_view status);

// Nothing when the process is gone or its files do not read.
std::optional<ProcSample> sample_process(pid_t pid);

double ticks_to_ms(std::uint64_t ticks);

}  // namespace sandbox
