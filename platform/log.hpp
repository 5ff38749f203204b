#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Name of the environment variable holding the log filter: one of
// "trace", "debug", "info", "warn" (or "warning", the name the log lines print), "error", "off".
// Unset or empty means "error".
inline constexpr std::string_view kLogFilterVariable = "QUILLON_LOG";

// The filter names accepted, as a start-up error lists them.
inline constexpr std::string_view kLogFilterNames = "trace, debug, info, warn, warning, error, off";

// Installs the process logger: formatted lines on standard output, each flushed as written,
// written from `level` up.
void init_logging(spdlog::level::level_enum level);

// The line pattern after the time stamp and level: the current thread's log context, then the
// message. Loggers that show lines (the process's, a test's capture) format with this pattern.
inline constexpr std::string_view kLineBodyPattern = "%*%v";

// A formatter for `pattern` that knows the log-context flag `%*`: it writes the context of the
// logging thread followed by one space, or nothing when that thread has none.
std::unique_ptr<spdlog::formatter> make_line_formatter(std::string pattern);

// The log context of the calling thread: the name of the work it is doing (for a delivery, the
// request it carries out), written in front of each of its lines so that one grep of the name
// finds every line about that work. Empty when none is set.
const std::string& log_context();

// Sets the calling thread's log context for its lifetime and puts back the previous one after.
class ScopedLogContext {
public:
    explicit ScopedLogContext(std::string context);
    ~ScopedLogContext();
    ScopedLogContext(const ScopedLogContext&) = delete;
    ScopedLogContext& operator=(const ScopedLogContext&) = delete;

private:
    std::string previous_;
};

// `work` wrapped to run under the log context of the thread that wraps it: work handed to another
// thread keeps naming what it is done for.
template <class Work>
auto with_log_context(Work work) {
    return [context = log_context(), work = std::move(work)](auto&&... arguments) mutable {
        ScopedLogContext scope(context);
        return work(std::forward<decltype(arguments)>(arguments)...);
    };
}

// Parses a filter text into a level, ignoring case: "error" for the empty text, nothing for a
// name that is not a level (a typo must not silently mean "error").
std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view text);

}  // namespace platform
