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

enum class State { pending, landed, terminal, requeued, dropped };
std::string_view to_string(State state);

struct RequestReport {
    const ScenarioRequest* request = nullptr;
    State state = State::pending;
    std::string outcome;  // signature, terminal reason, or the last delivery's error
    std::size_t deliveries = 0;
    std::size_t completions = 0;
    std::optional<std::int64_t> duration_ms;  // from the request's start to its last span's end
    std::vector<std::string> problems;        // how it differs from what was expected
};

class Observations {
public:
    void add_span(Span span) { spans_.push_back(std::move(span)); }
    // A completion message; it names its request by the account address.
    void add_completion(const std::string& body);
    void set_log_counts(LogCounts counts) { logs_ = counts; }

    const std::vector<Span>& spans() const { return spans_; }

    RequestReport report(const ScenarioRequest& request) const;
    // Whether every request has reached what it is expected to come to (or some end, where
    // nothing is expected), so waiting any longer shows nothing new.
    bool settled(const std::vector<ScenarioRequest>& requests) const;
    // Problems spanning requests: acknowledgements and republishes the instances logged that
    // the requests' own ends do not account for.
    std::vector<std::string> overall_problems(const std::vector<ScenarioRequest>& requests) const;

    // The request's trace: its root, each delivery's job and the steps under it, indented.
    std::string trace_tree(const ScenarioRequest& request) const;

private:
    std::vector<const Span*> children(const std::string& parent) const;
    void render(const Span& span, std::size_t depth, std::string& out) const;

    std::vector<Span> spans_;
    std::vector<std::string> completion_addresses_;
    LogCounts logs_;
};

// The root span id of a request: its address followed directly by its kind.
std::string root_span_id(const ScenarioRequest& request);

// The table of every request: kind, address, outcome, attempts, time.
std::string summary_table(const std::vector<RequestReport>& reports);

// "1.234 s" / "87 ms".
std::string duration_text(std::int64_t ms);

}  // namespace sandbox
