// quillon_sandbox drive OPTIONS: publishes the requests, shows their progress, prints the outcome
// table and the traces; exit 0 when every request came to what it had to (usage in main.cpp).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "tools/sandbox/broker_link.hpp"
#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/commands.hpp"
#include "tools/sandbox/load.hpp"
#include "tools/sandbox/report.hpp"
#include "tools/sandbox/scenario.hpp"

namespace sandbox {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The defaults stand for flags not given; an empty `requests_file` selects the built-in scenario.
struct DriveOptions {
    BrokerNames broker;
    std::size_t instances = 1;
    std::string requests_file;
    std::vector<std::string> logs;
    std::chrono::seconds timeout{120};
};

// Every flag takes a value, so a last flag without one makes the whole command line invalid, as
// does an unknown flag.
std::optional<DriveOptions> parse_drive(int argc, char** argv) {
    DriveOptions o;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        // Steps past the value, so the loop's own increment lands on the next flag.
        const std::string value = argv[++i];
        if (broker_flag(flag, value, o.broker)) continue;
        if (flag == "--instances") o.instances = std::stoul(value);
        else if (flag == "--requests") o.requests_file = value;
        else if (flag == "--log") o.logs.push_back(value);
        else if (flag == "--timeout") o.timeout = std::chrono::seconds(std::stoul(value));
        else return std::nullopt;
    }
    // Zero instances are refused, since waiting for 0 consumers would succeed without any service
    // running.
    if (!complete(o.broker) || o.instances == 0) return std::nullopt;
    return o;
}

// Gives one entry per log in the order of the flags. A log that cannot be read counts as empty
// text, so it keeps its place.
std::vector<LogCounts> log_counts(const std::vector<std::string>& logs) {
    std::vector<LogCounts> counts;
    for (const auto& path : logs) counts.push_back(count_log_lines(read_file(path)));
    return counts;
}

LogCounts total(const std::vector<LogCounts>& counts) {
    LogCounts sum;
    for (const auto& c : counts) sum += c;
    return sum;
}

// Prints the error and returns the exit status, so drive() can leave with `return fail(...)`.
int fail(const platform::Error& error) {
    std::fprintf(stderr, "sandbox: %s\n", error.message.c_str());
    return 1;
}

// Connects, watches, waits for the instances, publishes, follows the events and then reports. The
// order matters: a watching queue receives only what is published after it is bound, so watching
// has to come before the first request. Setup and publishing errors end the run at once, while a
// connection lost later still leads to the report.
int drive(const DriveOptions& o) {
    auto link = BrokerLink::connect(trimmed(read_file(o.broker.broker_url_file)));
    if (!link) return fail(link.error());
    auto watched = watch_service(*link, o.broker.checkpoint_exchange, o.broker.completion_exchange);
    if (!watched) return fail(watched.error());
    const auto& checkpoint_tag = watched->checkpoint_tag;
    // Every instance consumes before the first request goes out, so they share the work.
    if (auto ready = wait_for_consumers(*link, o.broker.intake_queue, o.instances, 60s); !ready) return fail(ready.error());

    // One start time serves both the building of the requests and the elapsed times in the
    // progress lines.
    const auto started_ms = platform::now_ms();
    std::vector<ScenarioRequest> requests;
    if (o.requests_file.empty()) {
        requests = scenario_requests(started_ms);
    } else {
        auto read = requests_from_file(o.requests_file, started_ms);
        if (!read) return fail(read.error());
        requests = std::move(*read);
    }
    // Maps an address to its label for the progress lines. Requests without an address are left
    // out, and if two share one the later label wins.
    std::map<std::string, std::string> labels;
    for (const auto& r : requests) {
        if (!r.address.empty()) labels[r.address] = r.label;
        if (auto ok = link->publish(o.broker.intake_exchange, "900", r.body); !ok) return fail(ok.error());
    }
    std::printf("Published %zu requests to %zu instance(s); progress:\n", requests.size(), o.instances);
    std::fflush(stdout);

    Observations seen;
    bool as_expected = true;
    // The time limit starts only after everything is published, so the wait for consumers does not
    // use it up.
    const auto give_up = Clock::now() + o.timeout;
    std::optional<Clock::time_point> quiet_until;
    // Ends at the time limit or when the quiet spell is over, whichever is first. With a limit of
    // 120 s and all requests settled after 30 s, it ends at about 32 s. Reaching the limit is not
    // a failure in itself; the reports below decide.
    while (Clock::now() < give_up && (!quiet_until || Clock::now() < *quiet_until)) {
        // The short wait keeps the loop turning when no message comes, so the logs and both
        // deadlines are still looked at.
        auto message = link->next(250ms);
        if (!message) {
            // What was seen so far is still worth the report.
            std::fprintf(stderr, "sandbox: %s\n", message.error().message.c_str());
            as_expected = false;
            break;
        }
        if (*message) {
            const auto& m = **message;
            // Only two queues are watched, so whatever does not carry this tag is a completion
            // message.
            if (m.consumer_tag == checkpoint_tag) {
                // A body that does not read as a span is skipped without a progress line.
                if (auto span = read_span(m.body)) {
                    const auto label = labels.contains(span->address) ? labels[span->address] : std::string("?");
                    // The temporary strings behind these c_str() calls live until the printf
                    // statement ends, so the pointers are valid throughout it.
                    std::printf("  %7.3f s  %-11s %-45s %s%s\n", (platform::now_ms() - started_ms) / 1000.0,
                                label.c_str(), span->name.c_str(),
                                span->ended_ms > 0 ? duration_text(span->ended_ms - span->started_ms).c_str() : "",
                                span->error ? fmt::format("  error: {}", *span->error).c_str() : "");
                    // Moves the span away, so it has to come after the line that prints it.
                    seen.add_span(std::move(*span));
                }
            } else {
                seen.add_completion(m.body);
                std::printf("  %7.3f s  completion message published\n", (platform::now_ms() - started_ms) / 1000.0);
            }
            std::fflush(stdout);
        }
        // The logs are read again from their start on each pass, so this is a fresh total and
        // nothing is counted twice.
        seen.set_log_counts(total(log_counts(o.logs)));
        // Once everything has come to its end, a short quiet spell shows whether anything
        // (a second delivery, a second completion message) still follows.
        if (!quiet_until && seen.settled(requests)) quiet_until = Clock::now() + 2s;
    }

    // Read once more, since the instances may have logged after the last pass; the separate counts
    // are kept for the listing below.
    const auto per_instance = log_counts(o.logs);
    seen.set_log_counts(total(per_instance));
    std::vector<RequestReport> reports;
    for (const auto& r : requests) {
        reports.push_back(seen.report(r));
        // The report is added before this test, so every request gets its row even after one has
        // failed.
        as_expected = as_expected && reports.back().problems.empty();
    }
    std::printf("\nOutcomes:\n%s", summary_table(reports).c_str());
    std::printf("\nTraces:\n");
    for (const auto& r : requests) std::printf("%s", seen.trace_tree(r).c_str());
    std::printf("\nInstances:\n");
    // Instances are numbered by the order of the --log flags, starting at 1; without logs the list
    // is empty.
    for (std::size_t i = 0; i < per_instance.size(); ++i) {
        std::printf("  instance %zu: %zu acknowledged, %zu republished, %zu undecodable dropped\n", i + 1,
                    per_instance[i].acknowledged, per_instance[i].republished, per_instance[i].undecodable);
    }
    // Without logs the counts stay at their initial values and say nothing about the service, so
    // the overall check is skipped.
    if (!o.logs.empty()) {
        for (const auto& problem : seen.overall_problems(requests)) {
            std::printf("  UNEXPECTED: %s\n", problem.c_str());
            as_expected = false;
        }
    }
    std::printf("\n%s\n", as_expected ? "Every request ended as expected." : "Some requests did NOT end as expected.");
    return as_expected ? 0 : 1;
}

}  // namespace

// Exits with 2 for a bad command line, 1 for a failed run or an unexpected outcome, and 0
// otherwise.
int drive_command(int argc, char** argv) {
    auto options = parse_drive(argc, argv);
    if (!options) return usage();
    return drive(*options);
}

}  // namespace sandbox
