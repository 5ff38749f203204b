#pragma once

// What the sandbox saw of each request, from the checkpoint events and completion messages the
// service published and the counts its instances logged, and how that compares with what the
// request had to come to. Pure: the observer feeds it, the printer prints what it renders.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/sandbox/scenario.hpp"

namespace sandbox {

// One checkpoint span as published.
struct Span {
    std::string id;
    std::string parent;  // "" for none
    std::string name;
    std::int64_t started_ms = 0;
    std::int64_t ended_ms = 0;
    std::optional<std::string> error;
    bool terminating = false;
    std::optional<std::string> tx_hash;  // the attributes' external chain transaction hash
    std::string address;                 // the attributes' request account address
};

// Nothing when the body is not a checkpoint span.
std::optional<Span> read_span(const std::string& body);

// What the instances logged, summed over all of them.
struct LogCounts {
    std::size_t acknowledged = 0;
    std::size_t republished = 0;
    std::size_t undecodable = 0;

    LogCounts& operator+=(const LogCounts& other);
};
LogCounts count_log_lines(const std::string& log_text);

// A line an instance logged about a request: the service names the request in front of the
// line's words.
struct RequestLogLine {
    std::string level;  // "info", "warning", "error", ...
    std::string address;
    std::string kind;
    std::string job;
    std::string words;
};
std::vector<RequestLogLine> request_log_lines(const std::string& log_text);

enum class State { pending, landed, terminal, requeued, dropped };
std::string_view to_string(State state);

struct RequestReport {
    const ScenarioRequest* request = nullptr;
    State state = State::pending;
    std::string outcome;  // signature, terminal reason, or the last delivery's error
    std::size_t deliveries = 0;
    // Landing attempts: its deliveries, or the bundles its instances logged simulating when more
    // (a bundle refused for slippage is tried again within the same delivery).
    std::size_t attempts = 0;
    std::size_t completions = 0;
    std::optional<std::int64_t> duration_ms;  // from the request's publication to its last span's end
    std::vector<std::string> problems;        // how it differs from what was expected
};

class Observations {
public:
    void add_span(Span span) { spans_.push_back(std::move(span)); }
    // A completion message; it names its request by the account address.
    void add_completion(const std::string& body);
    void set_log_counts(LogCounts counts) { logs_ = counts; }
    void set_request_log_lines(std::vector<RequestLogLine> lines) { request_lines_ = std::move(lines); }

    const std::vector<Span>& spans() const { return spans_; }

    RequestReport report(const ScenarioRequest& request) const;
    // Whether every request has reached what it is expected to come to (or some end, where
    // nothing is expected), so waiting any longer shows nothing new.
    bool settled(const std::vector<ScenarioRequest>& requests) const;
    // Problems spanning requests: acknowledgements and republishes the instances logged that
    // the requests' own ends do not account for.
    std::vector<std::string> overall_problems(const std::vector<ScenarioRequest>& requests) const;

    // The request's trace: its root, each delivery's job and the steps under it, indented, then
    // the warnings and errors its instances logged that no span of it shows.
    std::string trace_tree(const ScenarioRequest& request) const;

private:
    std::vector<const Span*> children(const std::string& parent) const;
    // Appends the span and those under it; `errors` collects the errors they show.
    void render(const Span& span, std::size_t depth, std::string& out, std::vector<std::string>& errors) const;
    std::vector<const RequestLogLine*> lines_about(const ScenarioRequest& request) const;

    std::vector<Span> spans_;
    std::vector<std::string> completion_addresses_;
    LogCounts logs_;
    std::vector<RequestLogLine> request_lines_;
};

// The root span id of a request as the service writes it: its address followed directly by its
// kind. Only for finding spans; the report shows address and kind apart.
std::string root_span_id(const ScenarioRequest& request);

// The widest row the report prints; longer texts are cut to it (the logs hold them whole).
inline constexpr std::size_t kReportWidth = 120;

// The table of every request: kind, address, outcome, attempts, time, detail; rows at most
// kReportWidth characters, then a line saying what the attempts and time columns count.
std::string summary_table(const std::vector<RequestReport>& reports);

// "1.234 s" / "87 ms".
std::string duration_text(std::int64_t ms);

// A signature as the report shows it: its first and last 8 characters.
std::string short_signature(const std::string& signature);

// `text` cut to `width` characters, its end replaced by "..." when cut.
std::string fit(std::string text, std::size_t width = kReportWidth);

// `text` in lines of at most `width` characters, each indented by `indent` spaces, broken between
// words (a word wider than a line, between its characters); every line ends with '\n'.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width = kReportWidth);

}  // namespace sandbox
