#pragma once

// Tells an outside monitor that the service is alive: a GET of the configured URL at start and
// after every pause. A failed beat is only logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "quillon/config.hpp"

namespace quillon::background {

// One GET of `url` exactly as configured: no query added, no body, no extra headers, no
// time-out. `stop` abandons it.
platform::Result<platform::HttpResponse> send_heartbeat(const platform::HttpClient& client, const std::string& url,
                                                        std::stop_token stop = {});

// One beat: a transport failure or a status outside 200..299 is logged at ERROR; a success logs
// nothing.
void beat(const platform::HttpClient& client, const std::string& url, std::stop_token stop = {});

// Pauses beyond this are taken as this: a wait's deadline (now + pause) must stay within the
// clock's range, or it lands in the past and the beats would follow each other without pause.
inline constexpr std::chrono::hours kLongestHeartbeatPause{24 * 365 * 100};

// The pause between beats for the setting `heartbeat_interval_ms`, at most kLongestHeartbeatPause.
std::chrono::nanoseconds heartbeat_pause(std::uint64_t heartbeat_interval_ms);

// The task body: beats at once, then after every pause of `heartbeat_interval_ms` (counted from
// the end of the beat), until `stop` is requested. Start-up runs it only for a non-empty
// `heartbeat_url`. The URL reaches the log only with its query and user-info redacted. The
// pauses are taken on `time`.
void start_sending_heartbeat(std::shared_ptr<const AppConfig> config, std::stop_token stop = {},
                             const platform::TimeSource& time = {});
void start_sending_heartbeat(const std::string& url, std::uint64_t heartbeat_interval_ms, std::stop_token stop = {},
                             const platform::TimeSource& time = {});

}  // namespace quillon::background
