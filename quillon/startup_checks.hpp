#pragma once

// The one place where settings are checked before anything starts: every value that can be
// judged without the network is judged here, and a value that cannot work stops the start
// instead of failing every request later. A new setting adds its check to the table in
// startup_checks.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/config.hpp"

namespace quillon {

// A setting that cannot work: its name and what is wrong with it. The text never quotes the
// value (a secret, or a URL that may carry a provider's key).
struct SettingProblem {
    std::string setting;
    std::string problem;
};

// The problems of `config`, in the order of the settings, then the log filter's (`log_filter` is
// the text of QUILLON_LOG, nothing when it is unset).
std::vector<SettingProblem> check_settings(const AppConfig& config, std::optional<std::string_view> log_filter);

// Why `queue_type` cannot be the intake queue's type, or nullopt: empty (no type declared, the
// broker's default), "classic" or "quorum".
std::optional<std::string> queue_type_problem(const std::string& queue_type);

// What standard error shows for the problems: "error: {setting}: {problem}" per line.
std::string problem_lines(const std::vector<SettingProblem>& problems);

// The longest heartbeat interval taken: a monitor that hears from the service less than daily
// is not watching it.
inline constexpr std::uint64_t kLongestHeartbeatIntervalMs = 24ull * 60 * 60 * 1000;

}  // namespace quillon
