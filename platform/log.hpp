#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <string_view>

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

// Parses a filter text into a level, ignoring case: "error" for the empty text, nothing for a
// name that is not a level (a typo must not silently mean "error").
std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view text);

}  // namespace platform
