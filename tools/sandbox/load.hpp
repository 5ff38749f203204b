#pragma once

// The load driver: publishes a range of a generated world's requests on the intake exchange (all
// at once, at a rate, or keeping a number in flight), follows each to its end through the
// checkpoint events the service publishes, samples the service's processes from /proc while it
// runs, and writes what it saw as one JSON report: every request, the latency and throughput,
// CPU time per request, memory and threads over time.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sandbox/proc_stats.hpp"
#include "tools/sandbox/report.hpp"
#include "tools/sandbox/world.hpp"

namespace sandbox {

struct BrokerNames {
    std::string broker_url_file;
    std::string intake_exchange;
    std::string intake_queue;
    std::string checkpoint_exchange;
    std::string completion_exchange;
};

// One request of a load run and what became of it.
struct LoadRequest {
    std::size_t world_index = 0;
    std::string address;
    std::string kind;
    std::int64_t published_ms = -1;  // -1: not yet published
    std::int64_t ended_ms = -1;      // when its delivery was settled for good; -1: not yet
    State state = State::pending;
    std::size_t deliveries = 0;
    std::size_t completions = 0;
    // The signatures the completion messages named, each once, in the order first seen.
    std::vector<std::string> completion_signatures;
    std::size_t spans = 0;  // checkpoint spans naming the request
    std::string outcome;  // signature, terminal reason, or the last failed delivery's error
    // Whether a delivery closed the request's trace for good, whatever ended it first: a request
    // that landed and was then closed so has been reported failed for work that was done.
    bool closed_for_good = false;
    // Each span's name, start and end as published: where a request's time went, step by step.
    struct Step {
        std::string name;
        std::int64_t started_ms = 0;
        std::int64_t ended_ms = 0;
    };
    std::vector<Step> steps;
};

// Follows the requests of a run from the events the service publishes. Pure.
class LoadTracker {
public:
    LoadTracker(const World& world, std::size_t first, std::size_t count);

    std::size_t size() const { return requests_.size(); }
    const LoadRequest& at(std::size_t i) const { return requests_.at(i); }
    const std::vector<LoadRequest>& requests() const { return requests_; }
    // The run's request at `address`; none when it is not the run's.
    const LoadRequest* find_request(const std::string& address) const;

    void published(std::size_t i, std::int64_t at_ms);
    // True when the span ended its request: a job that carried it out (no error, a signature), or
    // its root closed for good. A terminal outcome's job closes without an error and without a
    // signature before its root does: it ends nothing.
    bool add_span(const Span& span);
    void add_completion(const std::string& body);

    // A request that the fake network's ledger shows landed has reached its end even when its
    // checkpoint events went with a broker that was being restarted. True when that ended it.
    bool landed_in_ledger(const std::string& address, std::int64_t at_ms);

    std::size_t ended() const { return ended_; }
    // Deliveries (job spans) and the failed ones among them, by the second their job ended in.
    struct DeliveriesInSecond {
        std::size_t deliveries = 0;
        std::size_t failed = 0;
    };
    const std::map<std::int64_t, DeliveriesInSecond>& deliveries_per_second() const { return per_second_; }
    // Published requests that have not ended within `timeout_ms` of their publication.
    std::vector<std::size_t> overdue(std::int64_t now_ms, std::int64_t timeout_ms) const;

private:
    LoadRequest* find(const std::string& address);

    std::vector<LoadRequest> requests_;
    std::map<std::string, std::size_t> by_address_;
    std::size_t ended_ = 0;
    std::map<std::int64_t, DeliveriesInSecond> per_second_;
};

// The three ends a request of a run can come to, told apart: carried out (landed in the fake
// network's ledger when the run keeps one, else by its events), closed for good with a reason
// (terminal), or neither yet (not ended).
enum class End { landed, terminal, not_ended };
std::string_view to_string(End end);

// `times_in_ledger` is none when the run keeps no ledger. A request the ledger shows landed has
// landed whatever its events said.
End end_of(const LoadRequest& request, std::optional<std::size_t> times_in_ledger);

// Whether a completion message of the request named one of the signatures it `landed` with.
bool completion_names_landing(const LoadRequest& request, const std::set<std::string>& landed);

// Whether a request that landed `times_in_ledger` times had its trace closed for good too.
bool landed_then_closed_as_failed(const LoadRequest& request, std::size_t times_in_ledger);

struct Ends {
    std::size_t landed = 0;
    std::size_t terminal = 0;
    std::size_t not_ended = 0;
    std::map<std::string, std::size_t> terminal_reasons;  // reason -> requests
    // Landed in the ledger and closed for good all the same (counted among `landed`).
    std::size_t landed_closed_as_failed = 0;
};
// `ledger` is none when the run keeps no ledger.
Ends count_ends(const std::vector<LoadRequest>& requests, const std::optional<std::map<std::string, std::size_t>>& ledger);

struct LatencySummary {
    std::size_t count = 0;
    double mean_ms = 0;
    std::int64_t p50_ms = 0;
    std::int64_t p90_ms = 0;
    std::int64_t p99_ms = 0;
    std::int64_t max_ms = 0;
};
// Nearest-rank percentiles of the values.
LatencySummary summarize_latencies(std::vector<std::int64_t> values);

// One look at the watched processes.
struct LoadSample {
    std::int64_t at_ms = 0;
    std::size_t published = 0;
    std::size_t ended = 0;
    std::vector<std::optional<ProcSample>> processes;  // in the order of the watched pids
};

struct WatchedProcess {
    pid_t pid = 0;
    std::string role;  // "quillon" or "network"
};

// Everything measured, as written to the report file. `idle`, `done` and `after` are the
// samples before the first publication, when the last request ended, and after the quiet spell.
nlohmann::json load_report(const LoadTracker& tracker, const std::vector<WatchedProcess>& watched,
                           const std::vector<LoadSample>& samples, const LoadSample& idle, const LoadSample& done,
                           const LoadSample& after, const nlohmann::json& settings);

struct LoadOptions {
    BrokerNames broker;
    WorldOptions world;
    std::size_t first = 0;
    std::optional<std::size_t> count;  // none: to the end of the world
    std::size_t instances = 1;
    bool persistent = false;
    double rate = 0;            // requests per second; 0: no pacing
    std::size_t in_flight = 0;  // at most this many published and not ended; 0: no limit
    std::string report_file;
    std::chrono::seconds timeout{120};    // per request, from its publication
    std::chrono::milliseconds settle{1500};  // quiet spell after the last end
    std::vector<WatchedProcess> watched;
    // The fake network's ledger: when given, every request must have landed there exactly once.
    std::string ledger_file;
    // For runs that restart the broker on purpose: the driver connects again when its connection
    // goes (and publishes again what it could not), and a request landed in the ledger counts as
    // ended. A request landed more than once (but a sweep, second_execution_refused), or landed and
    // closed for good, is still an error: a redelivered request must find its work done, not do it
    // again or report it failed.
    bool ride_out_restarts = false;
};

// Whether the fake network refuses a later execution of a request of this kind once it was carried
// out, as the chain does: it keeps the unique request accounts of swaps, withdrawals and claims,
// but lands a second sweep of a deposit. Only for those kinds is a second landing an error of a
// run that rides out restarts; a sweep's is counted apart.
bool second_execution_refused(std::string_view kind);

// Requests that landed more than once, and the landings beyond the first of each.
struct Duplicates {
    std::size_t requests = 0;
    std::size_t extra_landings = 0;
};
Duplicates count_duplicates(const std::vector<std::pair<std::string, std::size_t>>& mismatches);

// Requests of the run that the ledger shows landed other than once: (address, times landed).
std::vector<std::pair<std::string, std::size_t>> ledger_mismatches(const std::vector<LoadRequest>& requests,
                                                                   const std::map<std::string, std::size_t>& ledger);

// Exit status: 0 when every request landed, 1 otherwise (the ones that did not are named).
int run_load(const LoadOptions& options);

}  // namespace sandbox
