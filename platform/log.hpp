#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace platform {

// Name of the environment variable holding the log filter: one of
// "trace", "debug", "info", "warn", "error", "off". Unset or unknown means "error".
inline constexpr std::string_view kLogFilterVariable = "QUILLON_LOG";

// Installs the process logger: formatted lines on standard output, each flushed as written,
// level taken from QUILLON_LOG.
void init_logging();

// Parses a filter text into a level ("error" for anything unrecognised or empty).
spdlog::level::level_enum parse_log_filter(std::string_view text);

}  // namespace platform
