/*
 * Turns spans, completion messages and log text into a verdict on each request and into the text
 * of the report. The parsing functions make records that Observations holds, and report() matches
 * them to a request by root span id, address and kind, afresh on every call. settled,
 * overall_problems and trace_tree build on report(), while summary_table lays out reports made
 * beforehand. Reports and the private lookups hand out pointers, so the requests and the stored
 * records must stay in place while those are in use.
 */
#include "tools/sandbox/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "quillon/runtime/request_log_name.hpp"

namespace sandbox {

namespace {

// A missing key and a value of another type, such as null, both give nothing, so get is never
// asked for a string that is not there.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Zero stands for a missing or non-integer value; 12.0 is a float to the JSON library and gives 0
// too. report() and render() treat an end time of 0 as no end time.
std::int64_t number(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The listed endings are alternatives, and one match is enough. A pending or requeued state
// matches none of them.
bool expects(const ScenarioRequest& request, State state) {
    for (auto ending : request.expected.endings) {
        if ((ending == Ending::landed && state == State::landed) ||
            (ending == Ending::terminal && state == State::terminal) ||
            (ending == Ending::dropped && state == State::dropped)) {
            return true;
        }
    }
    return false;
}

std::string expected_endings(const ScenarioRequest& request) {
    std::string out;
    for (auto ending : request.expected.endings) {
        if (!out.empty()) out += " or ";
        out += to_string(ending);
    }
    return out;
}

// The INFO line an instance logs as it simulates a bundle, once per landing attempt.
constexpr std::string_view kBundleSimulationLine = "Simulating jito bundle with base64 transactions";

// A requeued request is still open: spans that arrive later can turn it into landed or terminal.
bool is_final(State state) { return state == State::landed || state == State::terminal || state == State::dropped; }

// An empty kind marks a request whose body is not meant to decode, here and throughout the report.
std::size_t undecodable_requests(const std::vector<ScenarioRequest>& requests) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.kind.empty(); }));
}

}  // namespace

std::optional<Span> read_span(const std::string& body) {
    // With exceptions off, broken JSON parses to a discarded value, which is not an object and so
    // leaves by the same check as an array or a number.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto id = optional_text(json, "span_id");
    auto name = optional_text(json, "name");
    // Only the id and the name are required. Each other field falls back to an empty or zero
    // value, so a partly filled span is still kept.
    if (!id || !name) return std::nullopt;
    Span span;
    span.id = *id;
    span.parent = optional_text(json, "parent_span_id").value_or("");
    span.name = *name;
    span.started_ms = number(json, "started_at_ms");
    span.ended_ms = number(json, "ended_at_ms");
    span.error = optional_text(json, "error");
    if (auto it = json.find("is_trace_terminating"); it != json.end() && it->is_boolean()) span.terminating = it->get<bool>();
    if (auto it = json.find("attributes"); it != json.end() && it->is_object()) {
        span.tx_hash = optional_text(*it, "external_chain_tx_hash");
        span.address = optional_text(*it, "request_account_address").value_or("");
    }
    return span;
}

LogCounts& LogCounts::operator+=(const LogCounts& other) {
    acknowledged += other.acknowledged;
    republished += other.republished;
    undecodable += other.undecodable;
    return *this;
}

LogCounts count_log_lines(const std::string& log_text) {
    // The service's own INFO and ERROR lines for how it settled each delivery: the only place
    // that tells which instance settled what.
    LogCounts counts;
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
        // The phrases are looked for anywhere in the line, whatever stands before them. They must
        // match the service's wording exactly: if the undecodable one stopped matching, that count
        // would stay 0 and settled() would stay false for a run with undecodable bodies.
        if (line.find("Successfully ACK message from intent execution queue") != std::string::npos) ++counts.acknowledged;
        if (line.find("Successfully republished intent execution payload") != std::string::npos) ++counts.republished;
        if (line.find("Failed to deserialize TransactionExecutionRequest struct from amqp payload") != std::string::npos) {
            ++counts.undecodable;
        }
    }
    return counts;
}

std::vector<RequestLogLine> request_log_lines(const std::string& log_text) {
    std::vector<RequestLogLine> out;
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
        // "TIME LEVEL [request=... kind=... job=...] words"
        const auto level_at = line.find(' ');
        if (level_at == std::string::npos) continue;
        // The second space ends the level. In "12:00:01 info [..." the spaces are at 8 and 13, so
        // the level is the 13 - 8 - 1 = 4 characters from 9 on.
        const auto text_at = line.find(' ', level_at + 1);
        if (text_at == std::string::npos) continue;
        const auto named = quillon::runtime::read_request_log_name(std::string_view(line).substr(text_at + 1));
        if (!named) continue;
        // The words become a string of their own because the next pass overwrites line.
        out.push_back({line.substr(level_at + 1, text_at - level_at - 1), named->name.address, named->name.kind,
                       named->name.job, std::string(named->words)});
    }
    return out;
}

std::string_view to_string(State state) {
    switch (state) {
        case State::pending: return "pending";
        case State::landed: return "landed";
        case State::terminal: return "terminal";
        case State::requeued: return "requeued";
        case State::dropped: return "dropped";
    }
    // Reached only by a value outside the enumeration. Without a default label, a compiler can
    // warn when a State is added but has no case here.
    return "?";
}

// Two requests with the same address and kind share this id, so each would be credited with the
// spans of both.
std::string root_span_id(const ScenarioRequest& request) { return request.address + request.kind; }

// Repeated addresses are kept, since report() counts them to tell how many completions a request
// got. A body that is no object or names no address is ignored.
void Observations::add_completion(const std::string& body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return;
    if (auto address = optional_text(json, "request_account_address")) completion_addresses_.push_back(*address);
}

// The pointers lead into request_lines_ and hold only until set_request_log_lines replaces it.
std::vector<const RequestLogLine*> Observations::lines_about(const ScenarioRequest& request) const {
    std::vector<const RequestLogLine*> out;
    for (const auto& line : request_lines_) {
        if (line.address == request.address && line.kind == request.kind) out.push_back(&line);
    }
    return out;
}

// Finds direct children only, by scanning all spans, so it works even when no span with the
// parent's id has arrived. A span naming itself as parent is left out. The pointers lead into
// spans_, and a later add_span may move what they point to.
std::vector<const Span*> Observations::children(const std::string& parent) const {
    std::vector<const Span*> out;
    for (const auto& span : spans_) {
        if (span.parent == parent && span.id != parent) out.push_back(&span);
    }
    // Being stable, the sort leaves spans with equal start times in the order they were added.
    std::stable_sort(out.begin(), out.end(), [](const Span* a, const Span* b) { return a->started_ms < b->started_ms; });
    return out;
}

// First works out the state, outcome and counts from what has been collected so far, then lists
// where they differ from what was expected. The result points at the request passed in, which must
// outlive it.
RequestReport Observations::report(const ScenarioRequest& request) const {
    RequestReport r;
    r.request = &request;
    if (request.kind.empty()) {
        // No span can be tied to a body without a kind, so the shared log count decides. With two
        // such requests and one logged drop, both read as dropped; settled() and
        // overall_problems() compare the totals.
        r.state = logs_.undecodable > 0 ? State::dropped : State::pending;
        r.outcome = r.state == State::dropped ? "undecodable body, acknowledged" : "";
    } else {
        const auto root_id = root_span_id(request);
        const auto jobs = children(root_id);
        r.deliveries = jobs.size();
        // Completions are matched by address alone, so requests that share an address share this
        // count.
        r.completions = static_cast<std::size_t>(
            std::count(completion_addresses_.begin(), completion_addresses_.end(), request.address));
        std::int64_t last_end = 0;
        for (const auto* job : jobs) last_end = std::max(last_end, job->ended_ms);
        const auto root = std::find_if(spans_.begin(), spans_.end(), [&](const Span& s) { return s.id == root_id; });
        const auto success = std::find_if(jobs.begin(), jobs.end(), [](const Span* j) { return !j->error; });
        // The order of these cases matters. A terminating root decides even if some job has no
        // error; next, any job without an error means landed; failing both, the jobs seen so far
        // all failed. Two jobs ending in errors "x" and then "y" give requeued with outcome "y",
        // as jobs are sorted by start time.
        if (root != spans_.end() && root->terminating) {
            r.state = State::terminal;
            r.outcome = root->error.value_or("(no reason given)");
            last_end = std::max(last_end, root->ended_ms);
        } else if (success != jobs.end()) {
            r.state = State::landed;
            r.outcome = (*success)->tx_hash.value_or("(no signature)");
        } else if (!jobs.empty()) {
            r.state = State::requeued;
            r.outcome = jobs.back()->error.value_or("");
        }
        // Without an end time the duration stays unset, and the table shows "-". Published at
        // 1000, with jobs ending at 1400 and 2250, a request took 1250 ms.
        if (last_end > 0) r.duration_ms = last_end - request.published_at_ms;
        std::size_t bundles = 0;
        // The comparison adds 0 or 1. One delivery with three simulation lines makes 3 attempts;
        // two deliveries with none make 2.
        for (const auto* line : lines_about(request)) bundles += line->words.starts_with(kBundleSimulationLine);
        r.attempts = std::max(r.deliveries, bundles);
    }

    const auto& expected = request.expected;
    if (!expected.endings.empty() && !expects(request, r.state)) {
        r.problems.push_back(fmt::format("{}, expected {}", to_string(r.state), expected_endings(request)));
    }
    // Deliveries are never counted for a request without a kind, so its expected number is not
    // compared.
    if (expected.deliveries && r.deliveries != *expected.deliveries && !request.kind.empty()) {
        r.problems.push_back(fmt::format("{} deliveries, expected {}", r.deliveries, *expected.deliveries));
    }
    if (expected.completions && r.completions != *expected.completions) {
        r.problems.push_back(fmt::format("{} completion messages, expected {}", r.completions, *expected.completions));
    }
    return r;
}

// Expected counts are lower bounds here: a surplus still settles, and report() names it as a
// problem. A final state other than the expected one settles as well, since waiting would not
// change the verdict.
bool Observations::settled(const std::vector<ScenarioRequest>& requests) const {
    for (const auto& request : requests) {
        if (request.kind.empty()) continue;
        const auto r = report(request);
        if (!is_final(r.state)) return false;
        if (r.deliveries < request.expected.deliveries.value_or(0)) return false;
        if (r.completions < request.expected.completions.value_or(0)) return false;
    }
    // Bodies without a kind are waited for as a group, through the logged total, so set_log_counts
    // must have supplied it before this can hold for them.
    return logs_.undecodable >= undecodable_requests(requests);
}

std::vector<std::string> Observations::overall_problems(const std::vector<ScenarioRequest>& requests) const {
    std::size_t ended = 0;
    std::size_t deliveries = 0;
    for (const auto& request : requests) {
        if (request.kind.empty()) continue;
        const auto r = report(request);
        // Dropped requests are not counted here; they have a total of their own below.
        if (r.state == State::landed || r.state == State::terminal) ++ended;
        deliveries += r.deliveries;
    }
    std::vector<std::string> problems;
    // Every delivery is settled once: acknowledged when its request ended, republished otherwise.
    if (logs_.acknowledged != ended) {
        problems.push_back(fmt::format("the instances acknowledged {} deliveries; {} requests ended", logs_.acknowledged, ended));
    }
    // Five deliveries over three ended requests leave two to be republished. The min keeps the
    // unsigned subtraction from wrapping when a request ended through its root span but no job
    // span was seen: 0 deliveries, 1 ended.
    if (logs_.republished != deliveries - std::min(deliveries, ended)) {
        problems.push_back(fmt::format("the instances republished {} requests; {} deliveries did not end their request",
                                       logs_.republished, deliveries - std::min(deliveries, ended)));
    }
    if (logs_.undecodable != undecodable_requests(requests)) {
        problems.push_back(fmt::format("the instances dropped {} undecodable bodies; {} were published", logs_.undecodable,
                                       undecodable_requests(requests)));
    }
    return problems;
}

std::string duration_text(std::int64_t ms) {
    if (ms < 1000) return fmt::format("{} ms", ms);
    return fmt::format("{:.3f} s", static_cast<double>(ms) / 1000.0);
}

std::string short_signature(const std::string& signature) {
    constexpr std::size_t kShown = 8;
    // The short form takes 8 + 3 + 8 = 19 characters, so anything up to 19 is returned whole. That
    // also leaves the "(no signature)" of report() readable.
    if (signature.size() <= 2 * kShown + 3) return signature;
    return signature.substr(0, kShown) + "..." + signature.substr(signature.size() - kShown);
}

std::string fit(std::string text, std::size_t width) {
    if (text.size() <= width) return text;
    // The dots take the place of the last three characters kept: at width 10, a text of 12 keeps 7
    // and gains "...".
    text.resize(width < 3 ? width : width - 3);
    return text + std::string(std::min<std::size_t>(width, 3), '.');
}

std::string wrap(std::string_view text, std::size_t indent, std::size_t width) {
    // Comparing before subtracting keeps the unsigned width - indent from wrapping at a large
    // indent. An indent of 4 in a width of 120 leaves 116; the room is never less than 10.
    const std::size_t room = width > indent + 10 ? width - indent : 10;
    std::string out;
    std::string line;
    const auto flush = [&] {
        out += std::string(indent, ' ') + line + '\n';
        line.clear();
    };
    while (!text.empty()) {
        const auto space = text.find(' ');
        std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // With a room of 10, a word of 23 fills two rows, and its last 3 characters start a row
        // that the following words may share.
        while (word.size() > room) {  // a word wider than a row is split where the row ends
            if (!line.empty()) flush();
            line = std::string(word.substr(0, room));
            word.remove_prefix(room);
            flush();
        }
        // The 1 is the space that would join the word to the line.
        if (!line.empty() && line.size() + 1 + word.size() > room) flush();
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) flush();
    return out;
}

// Prints the span, then its children depth first, two spaces further in at each level. The span's
// own line is cut to the report's width, but its error is wrapped and kept whole. Errors are also
// collected so that trace_tree can leave out log lines that repeat them.
void Observations::render(const Span& span, std::size_t depth, std::string& out,
                          std::vector<std::string>& errors) const {
    std::string line(2 * depth, ' ');
    // Jobs are at depth 2 with or without a root span, because trace_tree starts them there itself
    // when the root is missing.
    if (depth == 2) line += "job " + span.id + "  ";  // one per delivery: its id tells them apart
    line += span.name;
    // A span whose end is missing or lies before its start is shown without a duration.
    if (span.ended_ms >= span.started_ms && span.ended_ms > 0) line += "  " + duration_text(span.ended_ms - span.started_ms);
    if (span.tx_hash) line += "  tx " + short_signature(*span.tx_hash);
    out += fit(std::move(line)) + '\n';
    if (span.error) {
        out += wrap("error: " + *span.error, 2 * depth + 2);
        errors.push_back(*span.error);
    }
    // Tested after printing, so spans at depth 9 are the last ones shown.
    if (depth > 8) return;  // spans name their parents freely; a loop must not hang the report
    for (const auto* child : children(span.id)) render(*child, depth + 1, out, errors);
}

std::string Observations::trace_tree(const ScenarioRequest& request) const {
    if (request.kind.empty()) return request.label + ": no trace (the body is not a request)\n";
    std::string out = request.kind + " " + request.address + "\n";
    const auto root_id = root_span_id(request);
    const auto root = std::find_if(spans_.begin(), spans_.end(), [&](const Span& s) { return s.id == root_id; });
    std::vector<std::string> errors;
    // The spans are rendered before the logs are looked at, because the filter below needs the
    // complete list of errors.
    if (root != spans_.end()) {
        render(*root, 1, out, errors);
    } else {
        // The service closes a request's root span only when the request ends for good: a landed
        // request's trace ends at the job that landed it.
        const auto r = report(request);
        out += r.state == State::landed ? "  request landed  tx " + short_signature(r.outcome) + "\n"
                                        : "  request not ended yet\n";
        for (const auto* job : children(root_id)) render(*job, 2, out, errors);
    }
    // What only the logs tell: a bundle refused and tried again within one delivery leaves no span.
    std::map<std::string, std::size_t> logged;
    // Holds the first line of each distinct text, so texts are printed in order of first
    // appearance, while the map only counts them.
    std::vector<const RequestLogLine*> order;
    for (const auto* line : lines_about(request)) {
        if (line->level != "error" && line->level != "warning") continue;
        // Searched both ways, since a log line may quote the span's error inside a longer
        // sentence, or the error may contain the log line.
        const bool shown = std::any_of(errors.begin(), errors.end(), [&](const std::string& error) {
            return error.find(line->words) != std::string::npos || line->words.find(error) != std::string::npos;
        });
        if (shown) continue;
        // A new key starts at 0, so only its first line enters the order. A warning logged three
        // times prints once, marked "(3 times)".
        if (logged[line->level + " " + line->words]++ == 0) order.push_back(line);
    }
    if (!order.empty()) out += "  logged by the instances, shown in no span:\n";
    for (const auto* line : order) {
        const auto times = logged[line->level + " " + line->words];
        out += wrap(fmt::format("{} {}{}", line->level, times > 1 ? fmt::format("({} times) ", times) : "", line->words), 4);
    }
    return out;
}

std::string summary_table(const std::vector<RequestReport>& reports) {
    // The widths 10 + 44 + 8 + 8 + 9 and the 6 spaces between columns make the 85 below; change
    // them together. That leaves 35 for the detail, enough for "tx " and a shortened signature of
    // 19.
    constexpr std::string_view kRow = "{:<10} {:<44} {:<8} {:>8} {:>9}  {}";
    // The columns before the detail take 85 characters.
    constexpr std::size_t kDetailWidth = kReportWidth - 85;
    std::string out = fmt::format(fmt::runtime(kRow), "kind", "address", "outcome", "attempts", "time", "detail") + '\n';
    for (const auto& r : reports) {
        // The pointer is null in a default RequestReport, so pass only reports made by
        // Observations::report, while their requests still exist.
        const auto& request = *r.request;
        const std::string detail = r.state == State::landed ? "tx " + short_signature(r.outcome) : r.outcome;
        out += fmt::format(fmt::runtime(kRow), request.kind.empty() ? "(garbage)" : request.kind,
                           request.address.empty() ? "-" : request.address, to_string(r.state), r.attempts,
                           r.duration_ms ? duration_text(*r.duration_ms) : "-", fit(detail, kDetailWidth)) +
               '\n';
        for (const auto& problem : r.problems) out += fit(fmt::format("{:<10} UNEXPECTED: {}", "", problem)) + '\n';
    }
    out += "attempts: deliveries, or bundles tried when more (a bundle refused for slippage is tried again in the\n"
           "same delivery); time: from publication to the end of the request's last delivery; the traces below\n"
           "give the texts cut here whole.\n";
    return out;
}

}  // namespace sandbox
