/*
 * Takes one reading of a process's CPU ticks, resident memory and thread count from two texts
 * under /proc. sample_process reads both files and hands each text to its own parser; the parsers
 * share number() and keep no state. A gap anywhere on that path empties the whole sample, so a
 * caller gets all three figures or none. Ticks stay raw until ticks_to_ms converts them.
 */
#include "tools/sandbox/proc_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "tools/sandbox/command_line.hpp"

namespace sandbox {

namespace {

// Leading blanks are skipped because from_chars accepts none, and whatever follows the digits is
// ignored: "\t  1234 kB" gives 1234. No digits, a minus sign or a value beyond 64 bits gives
// nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> cpu_ticks_from_stat(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // After the name: state is field 3, utime field 14, stime field 15.
    std::optional<std::uint64_t> utime;
    // Each pass drops the blanks before a field, then takes the text up to the next blank. In "7
    // (a) b) S 1" the rest begins at " S", so S is field 3.
    for (int field = 3; field <= 15; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        const auto space = rest.find(' ');
        const auto value = rest.substr(0, space);
        if (field == 14) utime = number(value);
        if (field == 15) {
            const auto stime = number(value);
            if (!utime || !stime) return std::nullopt;
            return *utime + *stime;
        }
        // Field 15 may end the line, since it has returned by now; any earlier end means fields
        // are missing.
        if (space == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(space);
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> rss_and_threads_from_status(std::string_view status) {
    std::optional<std::uint64_t> rss;
    std::optional<std::uint64_t> threads;
    while (!status.empty()) {
        const auto newline = status.find('\n');
        const auto line = status.substr(0, newline);
        // A last line without a newline is still parsed, and emptying status then ends the loop.
        status = newline == std::string_view::npos ? std::string_view{} : status.substr(newline + 1);
        if (line.starts_with("VmRSS:")) rss = number(line.substr(6));
        if (line.starts_with("Threads:")) threads = number(line.substr(8));
    }
    if (!rss || !threads) return std::nullopt;
    return std::pair{*rss, *threads};
}

std::optional<ProcSample> sample_process(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const auto stat = file_contents(base + "/stat");
    const auto status = file_contents(base + "/status");
    if (!stat || !status) return std::nullopt;
    const auto ticks = cpu_ticks_from_stat(*stat);
    const auto memory = rss_and_threads_from_status(*status);
    if (!ticks || !memory) return std::nullopt;
    return ProcSample{*ticks, memory->first, memory->second};
}

double ticks_to_ms(std::uint64_t ticks) {
    // Asked once, on the first call. sysconf gives -1 on failure, and 100 then takes its place; at
    // 100 a second, 250 ticks are 2500 ms.
    static const long per_second = ::sysconf(_SC_CLK_TCK);
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(per_second > 0 ? per_second : 100);
}

}  // namespace sandbox
