/*
 * Puts the current work's name in front of a thread's log lines and sets up the process logger. A
 * scope object swaps a thread-local string, and a custom pattern flag reads it while a line is
 * formatted, so formatting has to happen on the logging thread. Start-up installs a logger whose
 * formatter knows that flag.
 */
#include "platform/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <string>

namespace platform {

namespace {

thread_local std::string current_context;

class LogContextFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        if (current_context.empty()) return;
        dest.append(current_context.data(), current_context.data() + current_context.size());
        dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LogContextFlag>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter(std::string pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be registered before set_pattern, which compiles the pattern using the flags
    // known by then.
    formatter->add_flag<LogContextFlag>('*');
    formatter->set_pattern(std::move(pattern));
    return formatter;
}

const std::string& log_context() { return current_context; }

// Scopes nest: "a" then "b" logs under "b" and returns to "a", provided they end in reverse order
// on the same thread.
ScopedLogContext::ScopedLogContext(std::string context) : previous_(std::exchange(current_context, std::move(context))) {}

ScopedLogContext::~ScopedLogContext() { current_context = std::move(previous_); }

std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view text) {
    std::string lower(text);
    // Taking unsigned char matters: std::tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error" || lower.empty()) return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

void init_logging(spdlog::level::level_enum level) {
    // Registers the name with spdlog, which throws if it is already taken, so call this once.
    auto logger = spdlog::stdout_logger_mt("quillon");
    logger->set_level(level);
    logger->set_formatter(make_line_formatter("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ " + std::string(kLineBodyPattern)));
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

}  // namespace platform
