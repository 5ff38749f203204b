/*
 * Drives one load run: publishes a slice of a generated world's requests to the broker, follows
 * the events that come back and reports latency, throughput, process costs and how each request
 * ended. LoadTracker is the state that the steps share: publishing records send times in it, and
 * spans, completions and ledger entries are matched to its requests by address. run_load connects
 * and starts the watch, waits for the consumers, takes an idle sample, publishes until the
 * requests end or one is overdue, then lets the broker go quiet before it reads the ledger and
 * builds the report. The idle, done and after samples must be taken at those points, because the
 * cost figures are differences between them.
 */
#include "tools/sandbox/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "platform/runtime.hpp"
#include "tools/sandbox/broker_link.hpp"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Also sets how often publish looks for overdue requests, since that check runs only when a sample
// is taken.
constexpr auto kSampleEvery = 250ms;

// The id by which add_span knows a request's root span: the address with the kind appended and no
// separator. The kind text must match the one used in the span ids, or no span would count as a
// delivery or an end.
std::string root_id(const LoadRequest& r) { return r.address + r.kind; }

}  // namespace

// Takes the requests from `first` up to `first + count`, cut off at the end of the world: with 100
// entries, first 90 and count 20 it tracks 10. A `first` at or past the end leaves the tracker
// empty.
LoadTracker::LoadTracker(const World& world, std::size_t first, std::size_t count) {
    const std::size_t end = std::min(world.size(), first + count);
    for (std::size_t i = first; i < end; ++i) {
        LoadRequest r;
        r.world_index = i;
        r.address = world.entry(i).address.to_base58();
        r.kind = kind_text(world.entry(i).type);
        // The size before the push is the index the request is about to get, so this line must
        // stay ahead of push_back. It also needs r.address before r is moved from.
        by_address_.emplace(r.address, requests_.size());
        requests_.push_back(std::move(r));
    }
}

// `at` throws on an index outside the tracked slice. The index counts from the start of the slice,
// not of the world.
void LoadTracker::published(std::size_t i, std::int64_t at_ms) { requests_.at(i).published_ms = at_ms; }

// Null for an address outside the run. The pointer goes into requests_, so it holds only while
// that vector does not grow.
LoadRequest* LoadTracker::find(const std::string& address) {
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? nullptr : &requests_[it->second];
}

// Books a span on its request and returns true only when this span is the one that ended it. False
// therefore covers an unknown address, a span of ordinary work and anything that comes after the
// end.
bool LoadTracker::add_span(const Span& span) {
    LoadRequest* r = find(span.address);
    if (r == nullptr) return false;
    ++r->spans;
    r->steps.push_back({span.name, span.started_ms, span.ended_ms});
    const std::string root = root_id(*r);
    // A direct child of the root span is one delivery of the request. The second test keeps a root
    // span that names itself as parent from counting as a delivery.
    const bool job = span.parent == root && span.id != root;
    const bool terminated = span.id == root && span.terminating;
    if (job) {
        ++r->deliveries;
        // Whole seconds by integer division: a span that ended at 12999 ms belongs to second 12,
        // one at 13000 ms to second 13.
        auto& second = per_second_[span.ended_ms / 1000];
        ++second.deliveries;
        if (span.error) ++second.failed;
    }
    // A failed delivery does not end the request, as another may follow. Its error is kept as the
    // outcome, so a request that never ends still shows its last failure.
    if (job && span.error) r->outcome = *span.error;
    const bool carried_out = job && !span.error && span.tx_hash.has_value();
    // The first end wins. Later spans have already been counted above, but they must not change
    // the state or the end time, nor raise ended_ again: publish stops when ended_ reaches the
    // number of requests. A negative ended_ms means not ended yet.
    if (r->ended_ms >= 0 || !(terminated || carried_out)) return false;
    // The two kinds of end exclude each other, since a terminated span is the root and a job is
    // not.
    r->state = terminated ? State::terminal : State::landed;
    r->outcome = terminated ? span.error.value_or("(no reason given)") : span.tx_hash.value_or("(no signature)");
    r->ended_ms = span.ended_ms;
    ++ended_;
    return true;
}

// Ends a request on the ledger's evidence when its events did not do so. The end time is when the
// ledger was read, not when the landing happened, so the latency of such a request includes the
// wait for the next poll. Requests that have ended or have no recorded publication are left as
// they are.
bool LoadTracker::landed_in_ledger(const std::string& address, std::int64_t at_ms) {
    LoadRequest* r = find(address);
    if (r == nullptr || r->ended_ms >= 0 || r->published_ms < 0) return false;
    r->state = State::landed;
    r->outcome = "(landed in the ledger; its events were not seen)";
    r->ended_ms = at_ms;
    ++ended_;
    return true;
}

// Counts a completion message without ending the request; only spans and the ledger do that.
// Parsing runs with exceptions off, so malformed JSON comes back as a discarded value, fails the
// is_object test and is ignored.
void LoadTracker::add_completion(const std::string& body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return;
    const auto it = json.find("request_account_address");
    if (it == json.end() || !it->is_string()) return;
    if (LoadRequest* r = find(it->get<std::string>())) ++r->completions;
}

// Indices of published requests that have waited longer than the timeout without an end. The limit
// itself still passes: published at 1000 with a timeout of 60000, a request is overdue at 61001,
// not at 61000.
std::vector<std::size_t> LoadTracker::overdue(std::int64_t now_ms, std::int64_t timeout_ms) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        const auto& r = requests_[i];
        if (r.published_ms >= 0 && r.ended_ms < 0 && now_ms - r.published_ms > timeout_ms) out.push_back(i);
    }
    return out;
}

// Takes its own copy because it sorts. With no values the count is 0 and the other figures keep
// their defaults, which also avoids a division by zero and the clamp's invalid range.
LatencySummary summarize_latencies(std::vector<std::int64_t> values) {
    LatencySummary s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: the result is always a measured value, never one between two. With 10 values,
    // p50 has rank 5 and reads index 4, p90 reads index 8, and p99 rounds 9.9 up to rank 10 and so
    // equals the maximum. The clamp keeps the rank between 1 and the size before 1 is taken off.
    const auto rank = [&](double p) {
        const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
        return values[std::clamp<std::size_t>(index, 1, values.size()) - 1];
    };
    // The 64-bit starting value sets the type of the sum; a plain 0 would add up in int.
    s.mean_ms = static_cast<double>(std::accumulate(values.begin(), values.end(), std::int64_t{0})) /
                static_cast<double>(values.size());
    s.p50_ms = rank(0.50);
    s.p90_ms = rank(0.90);
    s.p99_ms = rank(0.99);
    s.max_ms = values.back();
    return s;
}

std::string_view to_string(End end) {
    switch (end) {
        case End::landed: return "landed";
        case End::terminal: return "terminal";
        case End::not_ended: return "not ended";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// When a ledger count is given it alone decides on landing, over what the events said. A request
// landed by its events but with 0 ledger entries is thus not ended, and a terminal one with 1
// entry is landed. Without a count the tracked state decides.
End end_of(const LoadRequest& request, std::optional<std::size_t> times_in_ledger) {
    if (times_in_ledger ? *times_in_ledger > 0 : request.state == State::landed) return End::landed;
    if (request.state == State::terminal) return End::terminal;
    return End::not_ended;
}

Ends count_ends(const std::vector<LoadRequest>& requests, const std::optional<std::map<std::string, std::size_t>>& ledger) {
    Ends ends;
    for (const auto& r : requests) {
        std::optional<std::size_t> times;
        if (ledger) {
            const auto it = ledger->find(r.address);
            // An address missing from the ledger is 0 landings, not an absent count; an absent
            // count would make end_of fall back to the events.
            times = it == ledger->end() ? 0 : it->second;
        }
        switch (end_of(r, times)) {
            case End::landed: ++ends.landed; break;
            case End::terminal:
                ++ends.terminal;
                // Grouped by the exact outcome text, so reasons that differ in one character are
                // listed apart.
                ++ends.terminal_reasons[r.outcome];
                break;
            case End::not_ended: ++ends.not_ended; break;
        }
    }
    return ends;
}

// Lists every request that did not land exactly once, both those with 0 landings and those with 2
// or more, in request order. Ledger addresses that belong to no request of the run are not looked
// at.
std::vector<std::pair<std::string, std::size_t>> ledger_mismatches(const std::vector<LoadRequest>& requests,
                                                                   const std::map<std::string, std::size_t>& ledger) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& r : requests) {
        const auto it = ledger.find(r.address);
        const std::size_t times = it == ledger.end() ? 0 : it->second;
        if (times != 1) out.emplace_back(r.address, times);
    }
    return out;
}

// Works on the mismatches alone, as a request that landed once adds nothing. Counts of 3, 2 and 0
// give 2 requests and 3 extra landings: two from the first, one from the second.
Duplicates count_duplicates(const std::vector<std::pair<std::string, std::size_t>>& mismatches) {
    Duplicates d;
    for (const auto& [address, times] : mismatches) {
        if (times < 2) continue;
        ++d.requests;
        d.extra_landings += times - 1;
    }
    return d;
}

namespace {

nlohmann::json sample_json(const LoadSample& sample, const std::vector<WatchedProcess>& watched) {
    auto processes = nlohmann::json::array();
    for (std::size_t p = 0; p < watched.size(); ++p) {
        const auto& s = p < sample.processes.size() ? sample.processes[p] : std::nullopt;
        // A process without a reading becomes null rather than being left out, so that position p
        // in the array still means watched[p].
        processes.push_back(s ? nlohmann::json{{"cpu_ms", ticks_to_ms(s->cpu_ticks)}, {"rss_kb", s->rss_kb},
                                               {"threads", s->threads}}
                              : nlohmann::json(nullptr));
    }
    return {{"at_ms", sample.at_ms}, {"published", sample.published}, {"ended", sample.ended}, {"processes", processes}};
}

// The reading of watched process p, or nothing when the sample holds none for it. Samples and the
// watched list share one order, so the index is the only link between them.
std::optional<ProcSample> of(const LoadSample& sample, std::size_t p) {
    return p < sample.processes.size() ? sample.processes[p] : std::nullopt;
}

}  // namespace

namespace {

// [name, start, end] of each span, in ms from the request's publication, in the order received.
nlohmann::json steps_json(const LoadRequest& r) {
    auto steps = nlohmann::json::array();
    for (const auto& step : r.steps) {
        // Three elements make this an array, as the list does not consist of name and value pairs.
        steps.push_back({step.name, step.started_ms - r.published_ms, step.ended_ms - r.published_ms});
    }
    return steps;
}

}  // namespace

nlohmann::json load_report(const LoadTracker& tracker, const std::vector<WatchedProcess>& watched,
                           const std::vector<LoadSample>& samples, const LoadSample& idle, const LoadSample& done,
                           const LoadSample& after, const nlohmann::json& settings) {
    auto requests = nlohmann::json::array();
    std::vector<std::int64_t> latencies;
    // -1 marks that nothing has been published yet, and for last_ended that nothing has ended.
    std::int64_t first_published = -1;
    std::int64_t last_ended = -1;
    std::size_t landed = 0;
    std::size_t redelivered = 0;
    std::size_t spans = 0;
    auto not_ended = nlohmann::json::array();
    auto not_landed = nlohmann::json::array();
    for (const auto& r : tracker.requests()) {
        const bool ended = r.ended_ms >= 0;
        if (ended) latencies.push_back(r.ended_ms - r.published_ms);
        if (r.published_ms >= 0 && (first_published < 0 || r.published_ms < first_published)) first_published = r.published_ms;
        if (ended) last_ended = std::max(last_ended, r.ended_ms);
        // Counted from the tracked state, so this figure can differ from the landed count under
        // "ends", which follows the ledger when there is one.
        if (r.state == State::landed) ++landed;
        if (r.deliveries > 1) ++redelivered;
        spans += r.spans;
        // This list and the next split the requests that did not land: those with no end at all,
        // and those that ended some other way. No address is in both.
        if (!ended) not_ended.push_back(r.address);
        if (ended && r.state != State::landed) not_landed.push_back(r.address);
        requests.push_back({{"address", r.address},
                            {"kind", r.kind},
                            {"world_index", r.world_index},
                            {"published_ms", r.published_ms},
                            {"ended_ms", r.ended_ms},
                            {"latency_ms", ended ? nlohmann::json(r.ended_ms - r.published_ms) : nlohmann::json(nullptr)},
                            {"state", std::string(to_string(r.state))},
                            {"deliveries", r.deliveries},
                            {"completions", r.completions},
                            {"spans", r.spans},
                            {"steps", steps_json(r)},
                            {"outcome", r.outcome}});
    }
    const auto latency = summarize_latencies(latencies);
    // From the first publication to the last end, not a sum of latencies. A first publication at
    // 1000 ms and a last end at 6000 ms make 5.0 s, so 500 ended requests give 100 per second. It
    // is 0 when nothing ended, and the throughput below then stays 0 instead of dividing by it.
    const double duration_s = last_ended > first_published && first_published >= 0
                                  ? static_cast<double>(last_ended - first_published) / 1000.0
                                  : 0.0;
    const double wall_ms = static_cast<double>(done.at_ms - idle.at_ms);

    auto processes = nlohmann::json::array();
    for (std::size_t p = 0; p < watched.size(); ++p) {
        const auto before = of(idle, p);
        const auto at_end = of(done, p);
        const auto later = of(after, p);
        std::uint64_t rss_max = 0;
        std::uint64_t threads_max = 0;
        // Peaks are the highest sampled values, so a spike between two samples does not show.
        // run_load puts the idle, done and after samples in this list too, so they count towards
        // the peaks.
        for (const auto& s : samples) {
            if (auto v = of(s, p)) {
                rss_max = std::max(rss_max, v->rss_kb);
                threads_max = std::max(threads_max, v->threads);
            }
        }
        nlohmann::json entry{{"pid", watched[p].pid}, {"role", watched[p].role}, {"rss_kb_max", rss_max},
                             {"threads_max", threads_max}};
        // CPU cost is the difference of two readings and needs both. Without them the keys are
        // left out rather than set to 0, and print_summary passes over a process that has no
        // "cpu_ms".
        if (before && at_end) {
            // 2000 ms of CPU over 4000 ms between the idle and done samples is a share of 0.5. A
            // process busy on several cores can go above 1.
            const double cpu_ms = ticks_to_ms(at_end->cpu_ticks - before->cpu_ticks);
            entry["cpu_ms"] = cpu_ms;
            entry["cpu_ms_per_request"] = tracker.ended() > 0 ? cpu_ms / static_cast<double>(tracker.ended()) : 0.0;
            // Share of one core over the run.
            entry["cpu_share"] = wall_ms > 0 ? cpu_ms / wall_ms : 0.0;
            entry["threads_idle"] = before->threads;
            entry["rss_kb_idle"] = before->rss_kb;
        }
        if (later) {
            entry["threads_after"] = later->threads;
            entry["rss_kb_after"] = later->rss_kb;
        }
        processes.push_back(std::move(entry));
    }

    auto timeline = nlohmann::json::array();
    for (const auto& s : samples) timeline.push_back(sample_json(s, watched));
    // [second since the epoch, deliveries, failed deliveries]: how hard the service worked at
    // each moment, e.g. while a dependency was down.
    auto per_second = nlohmann::json::array();
    for (const auto& [second, count] : tracker.deliveries_per_second()) {
        per_second.push_back({second, count.deliveries, count.failed});
    }

    return {{"settings", settings},
            {"aggregate",
             {{"requests", tracker.size()},
              {"ended", tracker.ended()},
              {"landed", landed},
              {"redelivered", redelivered},
              {"spans_per_request", tracker.size() > 0 ? static_cast<double>(spans) / static_cast<double>(tracker.size()) : 0.0},
              {"not_ended", not_ended},
              {"ended_not_landed", not_landed},
              {"duration_s", duration_s},
              {"throughput_per_s", duration_s > 0 ? static_cast<double>(tracker.ended()) / duration_s : 0.0},
              {"latency_ms",
               {{"count", latency.count},
                {"mean", latency.mean_ms},
                {"p50", latency.p50_ms},
                {"p90", latency.p90_ms},
                {"p99", latency.p99_ms},
                {"max", latency.max_ms}}},
              {"processes", processes}}},
            {"samples", timeline},
            {"deliveries_per_second", per_second},
            {"requests", requests}};
}

namespace {

// One entry per watched process, in the watched order, which the report relies on when it reads
// the samples by index.
LoadSample take_sample(const LoadTracker& tracker, std::size_t published, const std::vector<WatchedProcess>& watched) {
    LoadSample s;
    s.at_ms = platform::now_ms();
    s.published = published;
    s.ended = tracker.ended();
    for (const auto& w : watched) s.processes.push_back(sample_process(w.pid));
    return s;
}

// A file that cannot be opened reads as empty text, with no error. Trailing line ends are dropped,
// which is why the ledger readers add one back.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Returns the exit code 1 so that a caller can report and leave in one statement.
int fail(const std::string& text) {
    std::fprintf(stderr, "load: %s\n", text.c_str());
    return 1;
}

// How many more requests may go out now.
std::size_t allowed(const LoadOptions& o, std::size_t published, std::size_t ended, std::size_t total,
                    Clock::time_point started) {
    // The smallest of up to three limits on the total sent so far, less what has gone out; a rate
    // or in_flight of 0 sets no limit.
    std::size_t limit = total;
    if (o.rate > 0) {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // The extra 1 lets the first request out at once. At 10 per second, 2.5 s after the start
        // the limit is 26, so with 20 published 6 more may go.
        limit = std::min(limit, static_cast<std::size_t>(seconds * o.rate) + 1);
    }
    // With 5 ended and 8 allowed in flight, no more than 13 may have been sent in all.
    if (o.in_flight > 0) limit = std::min(limit, ended + o.in_flight);
    // Compared before subtracting because the values are unsigned: a limit below what is already
    // out would wrap to a huge number.
    return limit > published ? limit - published : 0;
}

// The consumer tag tells which exchange a message came from. Messages with another tag, and spans
// that cannot be read, are dropped.
void handle(const BrokerMessage& m, const ServiceWatch& watch, LoadTracker& tracker) {
    if (m.consumer_tag == watch.checkpoint_tag) {
        if (auto span = read_span(m.body)) tracker.add_span(*span);
    } else if (m.consumer_tag == watch.completion_tag) {
        tracker.add_completion(m.body);
    }
}

}  // namespace

namespace {

// The driver's connection with its watch on the service's exchanges.
struct Watched {
    // The tags in the watch belong to this link's consumers, so after a reconnection both members
    // have to be replaced together.
    BrokerLink link;
    ServiceWatch watch;
};

platform::Result<Watched> connect_and_watch(const LoadOptions& o) {
    auto link = BrokerLink::connect_with_url_file(o.broker.broker_url_file);
    if (!link) return std::unexpected(link.error());
    auto watch = watch_service(*link, o.broker.checkpoint_exchange, o.broker.completion_exchange);
    if (!watch) return std::unexpected(watch.error());
    return Watched{std::move(*link), std::move(*watch)};
}

// Once a broker restart took the connection: connects again, every half second for as long as a
// request may take; the error of the last try when the broker never came back.
constexpr auto kReconnectPause = 500ms;

platform::Result<Watched> connect_again(const LoadOptions& o, const platform::Error& lost) {
    std::printf("  connection to the broker lost (%s); connecting again\n", lost.message.c_str());
    std::fflush(stdout);
    // The deadline is checked only after a try, so at least one is made, and the last may finish
    // past the deadline.
    const auto give_up = Clock::now() + o.timeout;
    while (true) {
        auto watched = connect_and_watch(o);
        if (watched || Clock::now() > give_up) return watched;
        std::this_thread::sleep_for(kReconnectPause);
    }
}

// Requests the ledger shows landed end there; read again at most once a second.
class LedgerPoll {
public:
    // An empty file name turns polling off. Unless the run rides out restarts, only events can end
    // a request while it is going on.
    explicit LedgerPoll(const LoadOptions& o) : file_(o.ride_out_restarts ? o.ledger_file : "") {}
    void poll(LoadTracker& tracker) {
        // next_ starts at the clock's epoch, so the first call reads the ledger straight away.
        if (file_.empty() || Clock::now() < next_) return;
        next_ = Clock::now() + 1s;
        const auto now_ms = platform::now_ms();
        // One entry is enough to end a request, whatever its count. The same entries come back at
        // every poll and do no harm, because landed_in_ledger ignores requests that have ended.
        for (const auto& [address, times] : read_ledger(read_text(file_) + "\n")) tracker.landed_in_ledger(address, now_ms);
    }

private:
    std::string file_;
    Clock::time_point next_{};
};

}  // namespace

namespace {

// The driver's link to the broker through a run. A broker failure ends the run, unless the run
// rides out restarts: then the driver connects again and goes on where it was.
struct DriverLink {
    // Held by reference, so the options must outlive the link.
    const LoadOptions& options;
    Watched watched;
    std::size_t reconnections = 0;

    // True when the driver is connected again after `error`.
    bool recover(const platform::Error& error) {
        // False leaves the caller with its own error, which then ends the run.
        if (!options.ride_out_restarts) return false;
        auto again = connect_again(options, error);
        if (!again) return false;
        watched = std::move(*again);
        ++reconnections;
        return true;
    }

    // Takes what comes within `wait` into the tracker; an error when the broker failed for good.
    platform::Result<void> follow(std::chrono::milliseconds wait, LoadTracker& tracker) {
        // Three results: an error when the connection failed, an empty value when nothing came
        // within the wait, or one message.
        auto message = watched.link.next(wait);
        if (!message) {
            if (!recover(message.error())) return std::unexpected(message.error());
            // After a recovery there is no message to handle, but the run goes on, so this counts
            // as success and the caller's loop comes round again.
            return {};
        }
        if (*message) handle(**message, watched.watch, tracker);
        return {};
    }
};

// Publishes the run's requests as fast as its pacing allows and follows them until every one has
// ended or one is overdue, sampling the watched processes meanwhile. How many went out, or the
// broker error that ended the run.
platform::Result<std::size_t> publish(const LoadOptions& o, const World& world, LoadTracker& tracker, DriverLink& driver,
                                      std::vector<LoadSample>& samples) {
    const std::size_t total = tracker.size();
    LedgerPoll ledger(o);
    std::printf("Publishing %zu requests (world seed %llu, from %zu) to %zu instance(s)\n", total,
                static_cast<unsigned long long>(o.world.seed), o.first, o.instances);
    std::fflush(stdout);

    const auto started = Clock::now();
    auto next_sample = started + kSampleEvery;
    auto next_progress = started + 5s;
    std::size_t published = 0;
    while (tracker.ended() < total) {
        // `published` is both the count sent and the index of the next request. It moves on in the
        // loop header, so the break after a failed send skips the increment and leaves it at the
        // request that did not go out.
        for (std::size_t n = allowed(o, published, tracker.ended(), total, started); n > 0; --n, ++published) {
            // Built just before sending, with the current time, so a request tried again after a
            // reconnection carries a new publication time.
            const auto request = world.request(tracker.at(published).world_index, platform::now_ms());
            if (auto sent = driver.watched.link.publish(o.broker.intake_exchange, "900", request.body, o.persistent); !sent) {
                if (!driver.recover(sent.error())) return std::unexpected(sent.error());
                break;  // this request goes out again on the next pass
            }
            // Recorded only once the send has succeeded; a request that failed to go out must not
            // look overdue. Its events are read later, by follow in this same loop, so the tracker
            // has the time before it handles them.
            tracker.published(published, request.published_at_ms);
            if (published + 1 == total) {
                std::printf("  published all %zu requests\n", total);
                std::fflush(stdout);
            }
        }
        // Takes at most one message per pass. The wait is short while requests remain to be sent,
        // so that the pacing is kept, and longer when there is only the rest to wait for.
        if (auto followed = driver.follow(published < total ? 2ms : 50ms, tracker); !followed) {
            return std::unexpected(followed.error());
        }
        ledger.poll(tracker);

        const auto now = Clock::now();
        if (now >= next_sample) {
            samples.push_back(take_sample(tracker, published, o.watched));
            // Counted from now rather than from the planned time, so a slow pass is not followed
            // by a burst of samples.
            next_sample = now + kSampleEvery;
            // Once a sample: a look at every request is too much work for every message.
            const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count();
            // One overdue request stops the whole run, even with requests still to publish. That
            // is not an error here: the count so far is returned and the run is still reported.
            if (!tracker.overdue(platform::now_ms(), timeout_ms).empty()) break;
        }
        if (now >= next_progress) {
            std::printf("  %6.1f s  published %zu, ended %zu\n", std::chrono::duration<double>(now - started).count(),
                        published, tracker.ended());
            std::fflush(stdout);
            next_progress = now + 5s;
        }
    }
    return published;
}

// A quiet spell after the last end: late events (a second delivery) still count, and the threads
// of the burst have time to go.
platform::Result<void> settle(const LoadOptions& o, DriverLink& driver, LoadTracker& tracker) {
    // Always lasts the full time, even if nothing arrives.
    const auto quiet_until = Clock::now() + o.settle;
    while (Clock::now() < quiet_until) {
        if (auto followed = driver.follow(50ms, tracker); !followed) return followed;
    }
    return {};
}

nlohmann::json run_settings(const LoadOptions& o, std::size_t total) {
    return {{"world_seed", o.world.seed},
            {"world_count", o.world.count},
            {"mix",
             {{"withdrawal", o.world.mix.withdrawal},
              {"claim", o.world.mix.claim},
              {"sweep", o.world.mix.sweep},
              {"swap", o.world.mix.swap}}},
            {"first", o.first},
            {"count", total},
            {"instances", o.instances},
            {"persistent", o.persistent},
            {"rate", o.rate},
            {"in_flight", o.in_flight},
            {"ride_out_restarts", o.ride_out_restarts}};
}

// What the fake network's ledger says of the run: none of it when the run keeps no ledger.
struct LedgerFigures {
    // No value means the run has no ledger; an empty map means a ledger with no landings, which
    // makes every request a mismatch with 0.
    std::optional<std::map<std::string, std::size_t>> counts;
    std::vector<std::pair<std::string, std::size_t>> mismatches;
};

LedgerFigures read_ledger_figures(const LoadOptions& o, const LoadTracker& tracker) {
    LedgerFigures figures;
    if (o.ledger_file.empty()) return figures;
    figures.counts = read_ledger(read_text(o.ledger_file) + "\n");
    figures.mismatches = ledger_mismatches(tracker.requests(), *figures.counts);
    return figures;
}

// The report with the ledger's, the ends' and the reconnections' figures added.
nlohmann::json full_report(nlohmann::json report, const LedgerFigures& ledger, const Ends& ends,
                           const Duplicates& duplicates, std::size_t reconnections) {
    // Without a ledger the key is missing, which keeps "not checked" apart from an empty list of
    // mismatches.
    if (ledger.counts) {
        auto listed = nlohmann::json::array();
        for (const auto& [address, times] : ledger.mismatches) listed.push_back({{"address", address}, {"landed", times}});
        report["aggregate"]["ledger_mismatches"] = listed;
    }
    report["aggregate"]["ends"] = {{"landed", ends.landed},
                                   {"landed_counted_from", ledger.counts ? "ledger" : "events"},
                                   {"terminal", ends.terminal},
                                   {"terminal_reasons", ends.terminal_reasons},
                                   {"not_ended", ends.not_ended}};
    report["aggregate"]["reconnections"] = reconnections;
    report["aggregate"]["duplicates"] = {{"requests", duplicates.requests}, {"extra_landings", duplicates.extra_landings}};
    return report;
}

// The run's figures on standard output: throughput, latency, ends and the processes' costs.
void print_summary(const nlohmann::json& report, const LoadTracker& tracker, const Ends& ends, bool from_ledger) {
    // Reads most figures back from the report, so that the printed numbers and the written ones
    // agree.
    const auto& aggregate = report["aggregate"];
    const auto& latency = aggregate["latency_ms"];
    std::printf("Ended %zu of %zu (%zu landed) in %.2f s: %.1f requests/s; latency p50 %lld ms, p90 %lld ms, p99 %lld ms, "
                "max %lld ms\n",
                tracker.ended(), tracker.size(), aggregate["landed"].get<std::size_t>(), aggregate["duration_s"].get<double>(),
                aggregate["throughput_per_s"].get<double>(), latency["p50"].get<long long>(),
                latency["p90"].get<long long>(), latency["p99"].get<long long>(), latency["max"].get<long long>());
    std::printf("Ends: %zu landed (%s), %zu terminal, %zu not ended\n", ends.landed,
                from_ledger ? "in the fake network's ledger" : "by their events", ends.terminal, ends.not_ended);
    for (const auto& [reason, requests] : ends.terminal_reasons) std::printf("  terminal x%zu: %s\n", requests, reason.c_str());
    for (const auto& p : aggregate["processes"]) {
        if (!p.contains("cpu_ms")) continue;
        // "threads_after" may be missing when the process gave no reading after the quiet spell;
        // it then prints as 0.
        std::printf("  %-8s pid %d: CPU %.0f ms (%.3f ms per request, %.1f%% of a core), RSS max %llu kB, threads %llu "
                    "idle / %llu max / %llu after\n",
                    p["role"].get<std::string>().c_str(), p["pid"].get<int>(), p["cpu_ms"].get<double>(),
                    p["cpu_ms_per_request"].get<double>(), 100.0 * p["cpu_share"].get<double>(),
                    p["rss_kb_max"].get<unsigned long long>(), p["threads_idle"].get<unsigned long long>(),
                    p["threads_max"].get<unsigned long long>(), p.value("threads_after", 0ULL));
    }
}

// The run's verdict: 0 when every request landed (and, with the ledger, landed there exactly once;
// more than once counts only as a duplicate when the run rides out restarts), 1 otherwise. Every
// request that did not land is named on standard error (the first hundred; the rest are counted).
int verdict(const LoadOptions& o, const LoadTracker& tracker, std::vector<std::pair<std::string, std::size_t>> mismatches,
            const Duplicates& duplicates, std::size_t reconnections) {
    std::size_t named = 0;
    std::size_t unnamed = 0;
    std::size_t unpublished = 0;
    for (const auto& r : tracker.requests()) {
        // Goes by the tracked state, so a request that ended terminal by its events fails the run
        // even if the ledger shows it landed.
        if (r.state == State::landed) continue;
        // Tested before `named` is raised, so unpublished requests do not use up the hundred
        // lines.
        if (r.published_ms < 0) {
            // The next test raises `named` for every published request that did not land, printed
            // or not. With 130 of them, 100 are printed, `unnamed` is 30 and `named` is 130, which
            // is why `named == 0` can decide the verdict.
            ++unpublished;
        } else if (named++ >= 100) {
            ++unnamed;
        } else if (r.ended_ms < 0) {
            std::fprintf(stderr, "load: %s %s (request %zu) did not end within %lld s of its publication\n",
                         r.kind.c_str(), r.address.c_str(), r.world_index, static_cast<long long>(o.timeout.count()));
        } else {
            std::fprintf(stderr, "load: %s %s (request %zu) ended %s: %s\n", r.kind.c_str(), r.address.c_str(),
                         r.world_index, std::string(to_string(r.state)).c_str(), r.outcome.c_str());
        }
    }
    if (unnamed > 0) std::fprintf(stderr, "load: and %zu more requests that did not land\n", unnamed);
    if (unpublished > 0) std::fprintf(stderr, "load: %zu requests were never published: the run stopped first\n", unpublished);
    // Riding out restarts, a request landed twice is the at-least-once delivery the run is there
    // to show: counted, not named. A request that never landed is named either way.
    if (o.ride_out_restarts) {
        // The list is this function's own copy, so erasing leaves the caller's intact. What
        // remains are the requests with 0 landings, and these still fail the run.
        std::erase_if(mismatches, [](const auto& m) { return m.second > 1; });
        std::printf("Duplicates: %zu requests landed more than once (%zu extra landings); %zu reconnections\n",
                    duplicates.requests, duplicates.extra_landings, reconnections);
    }
    for (std::size_t i = 0; i < mismatches.size() && i < 100; ++i) {
        std::fprintf(stderr, "load: %s landed %zu times in the fake network, not once\n", mismatches[i].first.c_str(),
                     mismatches[i].second);
    }
    if (mismatches.size() > 100) std::fprintf(stderr, "load: and %zu more ledger mismatches\n", mismatches.size() - 100);
    const bool ok = named == 0 && unpublished == 0 && mismatches.empty();
    return ok ? 0 : 1;
}

}  // namespace

int run_load(const LoadOptions& o) {
    const World world(o.world);
    // Must come before the tracker is made: the default count is the world's size less `first`,
    // which would wrap if `first` were larger.
    if (o.first >= world.size()) return fail(fmt::format("The world holds {} requests; none from {} on", world.size(), o.first));
    LoadTracker tracker(world, o.first, o.count.value_or(world.size() - o.first));

    // The watch has to be in place before anything is published, or the first events could be
    // missed.
    auto connection = connect_and_watch(o);
    if (!connection) return fail(connection.error().message);
    if (auto ready = wait_for_consumers(connection->link, o.broker.intake_queue, o.instances, 60s); !ready) {
        return fail(ready.error().message);
    }
    // The connection is moved into the driver, so from here on the link is reached only through
    // it.
    DriverLink driver{o, std::move(*connection)};

    std::vector<LoadSample> samples;
    // The baseline for CPU, threads and memory, taken once the consumers are there and before the
    // first request goes out.
    const LoadSample idle = take_sample(tracker, 0, o.watched);
    samples.push_back(idle);
    const auto published = publish(o, world, tracker, driver, samples);
    if (!published) return fail(published.error().message);
    // Taken before the quiet spell, so idle time does not dilute the CPU share.
    const LoadSample done = take_sample(tracker, *published, o.watched);
    samples.push_back(done);
    if (auto settled = settle(o, driver, tracker); !settled) return fail(settled.error().message);
    const LoadSample after = take_sample(tracker, *published, o.watched);
    samples.push_back(after);

    // Read after the quiet spell so that a late second landing is counted as well.
    const LedgerFigures ledger = read_ledger_figures(o, tracker);
    const Ends ends = count_ends(tracker.requests(), ledger.counts);
    const Duplicates duplicates = count_duplicates(ledger.mismatches);
    const auto report = full_report(load_report(tracker, o.watched, samples, idle, done, after, run_settings(o, tracker.size())),
                                    ledger, ends, duplicates, driver.reconnections);
    if (!o.report_file.empty()) {
        std::ofstream out(o.report_file);
        out << report.dump(1) << '\n';
        // A report that cannot be written fails the run at once, before the summary and the
        // verdict are printed.
        if (!out) return fail("Cannot write the report to " + o.report_file);
    }
    print_summary(report, tracker, ends, ledger.counts.has_value());
    return verdict(o, tracker, ledger.mismatches, duplicates, driver.reconnections);
}

}  // namespace sandbox
