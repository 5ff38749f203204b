/*
 * Lets many landing threads share one polling loop that asks the first block engine about their
 * bundles. A landing adds an entry to the list and sleeps on the condition variable; the loop
 * copies the list, asks in batches, and writes verdicts back into the entries, which wakes the
 * sleepers. The mutex guards the list, each entry's checks and verdict, and the stopped flag, but
 * it is not held during requests or pauses. An entry leaves the list in the same locked section
 * that gives it a verdict.
 */
#include "quillon/clients/bundle_status_poller.hpp"

#include "platform/service_metrics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "platform/json.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/models/rpc_response.hpp"

namespace quillon::clients {

namespace {

namespace rpc_response = models::rpc_response;

constexpr std::string_view kStatusesPath = "/api/v1/getBundleStatuses";

void warn_failed_call(std::string_view cause) {
    spdlog::warn("Failed to get jito bundle statuses due to: {}. Retrying...", cause);
}

}  // namespace

// The ids form one array that is itself the first parameter, hence the double brackets: ids a and
// b end the body with [["a","b"]]}.
std::string bundle_statuses_body(std::span<const std::string> bundle_ids) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getBundleStatuses","params":[[)";
    for (std::size_t i = 0; i < bundle_ids.size(); ++i) {
        if (i > 0) body += ',';
        platform::json::write_string(body, bundle_ids[i]);
    }
    body += "]]}";
    return body;
}

// For ids A, B, C and items that are named C, present without a name, and absent, the result is
// false, true, true: C is matched by name and B by its position.
std::vector<bool> bundles_reported(std::span<const std::string> bundle_ids, std::span<const BundleStatusItem> items) {
    std::vector<bool> reported(bundle_ids.size(), false);
    for (std::size_t position = 0; position < items.size(); ++position) {
        const auto& item = items[position];
        if (!item.present) continue;
        if (item.bundle_id.empty()) {
            // The reply may hold more items than ids were asked about, so the position is checked
            // before it is used.
            if (position < reported.size()) reported[position] = true;
            continue;
        }
        // The search goes on after a match, so two landings that registered the same bundle id are
        // both marked.
        for (std::size_t i = 0; i < bundle_ids.size(); ++i) {
            if (bundle_ids[i] == item.bundle_id) reported[i] = true;
        }
    }
    return reported;
}

// The later members read options_ and not the parameter, which has been moved from by then. This
// relies on options_ being declared before url_ and pacing_.
BundleStatusPoller::BundleStatusPoller(BundleStatusPollerOptions options)
    : options_(std::move(options)),
      url_(jito_bundle_url(options_.jito_url, kStatusesPath, options_.jito_api_key)),
      pacing_(options_.pacing ? options_.pacing : std::make_shared<JitoPacing>(1, 0, options_.time)) {}

std::size_t BundleStatusPoller::registered() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

BundleStatusPoller::Verdict BundleStatusPoller::await_landing(std::string bundle_id, std::stop_token stop) {
    auto entry = std::make_shared<Entry>();
    entry->bundle_id = std::move(bundle_id);
    std::unique_lock lock(mutex_);
    // Once the loop has ended nobody would settle a new entry, so registering it would leave the
    // caller waiting until its own stop.
    if (stopped_) return Verdict::stopped;
    entries_.push_back(entry);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return entry->verdict.has_value(); });
    // The verdict is looked at before the stop is acted on, so a bundle found landed just as the
    // caller gives up is still reported as landed.
    if (entry->verdict) return *entry->verdict;
    // Abandoned by its caller: a call under way about it counts for nobody.
    entry->verdict = Verdict::stopped;
    // Entries are compared by pointer, so another landing waiting on the same bundle id keeps its
    // own entry.
    entries_.remove(entry);
    return Verdict::stopped;
}

void BundleStatusPoller::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [&] { return !entries_.empty(); })) break;
        }
        tick(stop);
        // The pause follows every tick that leaves a bundle waiting, so each registered bundle is
        // asked about once per pause; a poller with nothing to ask waits for a registration.
        if (registered() > 0 && !options_.time.pause(options_.pause, stop)) break;
    }
    // The flag and the verdicts are set under one lock: a landing either is in the list and gets
    // stopped here, or comes later and sees the flag. Setting them apart could leave one waiting
    // for a loop that has ended.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& entry : entries_) entry->verdict = Verdict::stopped;
    entries_.clear();
    changed_.notify_all();
}

void BundleStatusPoller::tick(std::stop_token stop) {
    Entries asked;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // The budget is tested before asking, so the verdict comes one pause after the last
            // check: with 20 checks, the twentieth miss is followed by a pause, and the next tick
            // says not landed. A budget of 0 gives that verdict without any request.
            if ((*it)->checks >= options_.checks) {
                (*it)->verdict = Verdict::not_landed;
                it = entries_.erase(it);
                continue;
            }
            asked.push_back(*it);
            ++it;
        }
        changed_.notify_all();
    }
    // Twelve waiting bundles go out as calls of 5, 5 and 2. The shared entries stay alive through
    // the copied list even if a landing gives up meanwhile.
    for (std::size_t first = 0; first < asked.size(); first += kBundleIdsPerStatusCall) {
        if (stop.stop_requested()) return;
        const Entries batch(asked.begin() + static_cast<std::ptrdiff_t>(first),
                            asked.begin() + static_cast<std::ptrdiff_t>(std::min(first + kBundleIdsPerStatusCall, asked.size())));
        std::vector<std::string> ids;
        ids.reserve(batch.size());
        for (const auto& entry : batch) ids.push_back(entry->bundle_id);
        const auto reported = ask(ids, stop);
        if (stop.stop_requested()) return;  // an abandoned call counts for nobody
        settle(batch, reported);
    }
}

void BundleStatusPoller::settle(const Entries& asked, const std::optional<std::vector<bool>>& reported) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        auto& entry = asked[i];
        if (entry->verdict) continue;  // abandoned by its caller meanwhile
        ++entry->checks;
        // The answers are in the order of the ids asked, which is the order of this batch, so one
        // index serves both. The check was already counted above, with or without an answer.
        if (reported && (*reported)[i]) {
            entry->verdict = Verdict::landed;
            entries_.remove(entry);
        }
    }
    changed_.notify_all();
}

std::optional<std::vector<bool>> BundleStatusPoller::ask(std::span<const std::string> bundle_ids, std::stop_token stop) {
    // With no limit given, the turn cannot come back as too late; the only refusal left is a stop.
    if (pacing_->engine(0).take_turn(std::nullopt, stop) != JitoRequestPacer::Turn::taken) return std::nullopt;
    auto response = options_.http.labelled(platform::metrics::service::jito).post_json(url_, bundle_statuses_body(bundle_ids), options_.request_limit, stop,
                                            options_.jito_url.size());
    if (!response) {
        if (!stop.stop_requested()) warn_failed_call(response.error().message);
        return std::nullopt;
    }
    if (!response->is_success()) {
        if (response->status == 429) {
            // The hold-off is placed on the pacer and not on this loop, so everyone sharing the
            // first engine's pacing waits as well. A missing or unreadable header sets none.
            if (const auto wait = retry_after_wait(response->header("Retry-After"))) pacing_->engine(0).hold_off(*wait);
        }
        // An error status carries the engine's complaint, not statuses.
        warn_failed_call(fmt::format("{}: {}", response->status_text(), platform::excerpt(response->body)));
        return std::nullopt;
    }
    const auto document = platform::json::Document::parse(response->body);
    if (auto checked = platform::json::check(document); !checked) {
        warn_failed_call(platform::due_to("error decoding response body", checked.error().message));
        return std::nullopt;
    }
    // The body's tree is built only for the log line, and only when that line is written.
    if (spdlog::should_log(spdlog::level::info)) {
        spdlog::info("Jito bundle statuses: {}", platform::excerpt(platform::json::dump(*platform::json::parse(response->body))));
    }
    auto reply = platform::json::from_checked<rpc_response::BundleStatusReply>(document);
    if (!reply) {
        spdlog::warn("Failed to deserialize bundle verification's response body: {}. Retrying...", reply.error().message);
        return std::nullopt;
    }
    std::vector<BundleStatusItem> items;
    if (reply->result.value) {
        // A null item is kept as an absent one; dropping it would shift the items after it, and
        // those without an id are matched by position.
        for (const auto& item : *reply->result.value) {
            items.push_back(item ? BundleStatusItem{true, item->bundle_id} : BundleStatusItem{});
        }
    }
    return bundles_reported(bundle_ids, items);
}

}  // namespace quillon::clients
