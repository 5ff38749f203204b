#include "quillon/background/heartbeat.hpp"

#include "platform/service_metrics.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/runtime.hpp"

namespace quillon::background {

platform::Result<platform::HttpResponse> send_heartbeat(const platform::HttpClient& client, const std::string& url,
                                                        std::stop_token stop) {
    return client.labelled(platform::metrics::service::heartbeat).get(url, std::nullopt, stop);
}

void beat(const platform::HttpClient& client, const std::string& url, std::stop_token stop) {
    auto response = send_heartbeat(client, url, stop);
    if (!response) {
        if (stop.stop_requested()) return;  // abandoned by the stop, not a failed beat
        spdlog::error("Heartbeat failed due to: {}", response.error().message);
        return;
    }
    if (response->is_success()) return;
    spdlog::error("Heartbeat failed with status: {}, message: [{}]", response->status_text(),
                  platform::excerpt(response->body));
}

std::chrono::nanoseconds heartbeat_pause(std::uint64_t heartbeat_interval_ms) {
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestHeartbeatPause).count();
    return std::chrono::milliseconds(std::min<std::uint64_t>(heartbeat_interval_ms, static_cast<std::uint64_t>(longest)));
}

void start_sending_heartbeat(std::shared_ptr<const AppConfig> config, std::stop_token stop,
                             const platform::TimeSource& time) {
    start_sending_heartbeat(config->heartbeat_url, config->heartbeat_interval_ms, stop, time);
}

void start_sending_heartbeat(const std::string& url, std::uint64_t heartbeat_interval_ms, std::stop_token stop,
                             const platform::TimeSource& time) {
    // One client for every beat, so a keep-alive connection to the monitor is reused.
    platform::HttpClient client;
    const auto interval = heartbeat_pause(heartbeat_interval_ms);
    // The URL may carry a token in its path or query, or credentials in its user-info: its
    // origin alone is shown.
    spdlog::info("Starting heartbeat to: {}", platform::redact_url(url));
    // A beat that throws is logged, and the beats start again after the interval.
    platform::run_restarting("Heartbeat", interval, time, stop, [&] {
        beat(client, url, stop);
        while (time.pause(interval, stop)) beat(client, url, stop);
    });
}

}  // namespace quillon::background
