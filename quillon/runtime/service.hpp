#pragma once

// The service from its settings to its end: the fixed start-up order, the background tasks, and
// the consumption of the intake queue until its delivery stream ends.

#include <string_view>

#include "quillon/config.hpp"

namespace quillon::runtime {

// Exit statuses besides those of the settings parser.
inline constexpr int kExitRunFailed = 1;   // consumption could not start, or the stream ended
inline constexpr int kExitBadSettings = 2; // a setting cannot be parsed or cannot work (as the parser's)
inline constexpr int kExitGraceExpired = 3; // stopped by a signal, requests still in flight after the grace
inline constexpr int kExitFatal = 101;     // a start-up failure

// Writes `text` and a line break to standard error and ends the process at once with status 101.
// Nothing is logged or drained: start-up is not retried, the supervisor starts the process again.
[[noreturn]] void exit_fatally(std::string_view text);

// Writes "Error: {description}" to standard error after flushing the log and ends the process at
// once with status 1, without waiting for delivery or background threads: deliveries in progress
// stay unacknowledged and the broker hands them out again.
[[noreturn]] void exit_with_error(std::string_view description);

// Everything after the settings: builds the clients and the broker topology, starts the
// background tasks and consumes the intake queue until the stream ends (status 1) or a stop
// signal has been drained (status 0, or kExitGraceExpired after SHUTDOWN_GRACE_MS). Never
// returns.
[[noreturn]] void run_service(AppConfig config);

}  // namespace quillon::runtime
