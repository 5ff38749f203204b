#pragma once

// One status poller for every bundle of the process. A landing registers its bundle and waits;
// every tick (500 ms apart while any bundle is registered) the poller asks the first block
// engine about every registered bundle, a few ids per getBundleStatuses call, and wakes each
// landing whose bundle has a status. Each bundle keeps its own budget of checks: a tick that asks
// about it counts one, whether the call was answered or failed (transport, time-out, an error
// status, a reply that is not a status list), so a failed call costs each bundle one check and
// no landing ends early on it. A bundle whose checks are used up without a status is not landed.
// With fifty landings under way this is a few calls per second to the engine instead of a
// hundred.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/time_source.hpp"
#include "quillon/clients/jito_request_pacer.hpp"

namespace quillon::clients {

// getBundleStatuses takes at most this many ids per call.
inline constexpr std::size_t kBundleIdsPerStatusCall = 5;

// JSON-RPC body of a getBundleStatuses call about `bundle_ids`, compact.
std::string bundle_statuses_body(std::span<const std::string> bundle_ids);
// Which of `bundle_ids` the value of a status reply reports: an item naming a bundle id counts
// for that id, an item without one for the id at its position.
struct BundleStatusItem {
    bool present = false;
    std::string bundle_id;  // empty when the item names none
};
std::vector<bool> bundles_reported(std::span<const std::string> bundle_ids, std::span<const BundleStatusItem> items);

struct BundleStatusPollerOptions {
    std::string jito_url;  // the first engine, as configured
    std::string jito_api_key;
    std::uint32_t checks = 20;
    std::chrono::milliseconds pause{500};
    // Each status call's own limit.
    std::chrono::milliseconds request_limit{30000};
    platform::HttpClient http{};
    platform::TimeSource time{};
    // The first engine's turns; none: the poller's own, unpaced.
    std::shared_ptr<JitoPacing> pacing{};
};

class BundleStatusPoller {
public:
    enum class Verdict { landed, not_landed, stopped };

    explicit BundleStatusPoller(BundleStatusPollerOptions options);

    // Registers `bundle_id` and waits for its verdict: landed once a status call reports it, not
    // landed once its checks are used up, stopped when the poller stops or has stopped (or
    // `stop` fires) first.
    Verdict await_landing(std::string bundle_id, std::stop_token stop = {});

    // The loop: a tick at once when a bundle is registered while none is, then a tick a pause
    // after each tick for as long as any is registered. Returns on `stop`; every landing still
    // waiting, and every later one, is told stopped.
    void run(std::stop_token stop);

    // Bundles registered and not yet given a verdict.
    std::size_t registered() const;

private:
    struct Entry {
        std::string bundle_id;
        std::uint32_t checks = 0;
        std::optional<Verdict> verdict;
    };
    using Entries = std::vector<std::shared_ptr<Entry>>;

    // One tick: bundles out of checks get their verdict, the others are asked about.
    void tick(std::stop_token stop);
    // One getBundleStatuses call: which of the ids have a status; none when the call failed
    // (logged here, once).
    std::optional<std::vector<bool>> ask(std::span<const std::string> bundle_ids, std::stop_token stop);
    void settle(const Entries& asked, const std::optional<std::vector<bool>>& reported);

    const BundleStatusPollerOptions options_;
    const std::string url_;
    const std::shared_ptr<JitoPacing> pacing_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::list<std::shared_ptr<Entry>> entries_;  // in the order registered
    bool stopped_ = false;
};

}  // namespace quillon::clients
