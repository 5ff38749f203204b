/*
 * Computes the two verdicts of a soak run, each by its own path with no state shared between them.
 * For the figures, a JSON load report becomes a list of requests, which is then set against the
 * landings counted and the signatures named in the ledger text; the result is one line of eight
 * numbers. For the crashes, the kill and outage records are loaded first and each instance end is
 * then tested against them, so that what stays unexcused is printed. The two command functions do
 * the reading and printing, and the functions between work on values already in memory.
 */
#include "tools/sandbox/soak_verdict.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/world.hpp"

namespace sandbox {

namespace {

// Inverts to_string by trying each state, so the accepted spellings follow that function. The
// match is exact, case included; an unknown name gives nullopt, which requests_of_report turns
// into a failure of the whole report.
std::optional<State> state_named(std::string_view text) {
    for (const auto state : {State::pending, State::landed, State::terminal, State::requeued, State::dropped}) {
        if (to_string(state) == text) return state;
    }
    return std::nullopt;
}

// The lines of `text`, each split on white space; blank lines left out.
std::vector<std::vector<std::string>> fields_by_line(std::string_view text) {
    // No list in the result is empty, so callers may use fields.front() without a check.
    std::vector<std::vector<std::string>> lines;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(std::move(word));
        if (!fields.empty()) lines.push_back(std::move(fields));
    }
    return lines;
}

// Reads a number that must fill the whole text: "12.5" gives 12.5, while "12.5x" gives nullopt.
std::optional<double> seconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod consumes nothing from an empty text, so its end pointer equals the text's end and the
    // second test alone would accept it as 0.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Takes the whole text or nothing. from_chars skips no white space and accepts no leading plus,
// and a number outside the range of int is reported as an error.
std::optional<int> integer(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One end of an instance, as its supervisor wrote it.
struct InstanceEnd {
    double at = 0;
    std::string pid;
    int status = 0;
};

std::optional<InstanceEnd> instance_end(const std::vector<std::string>& fields) {
    auto at = seconds(fields.front());
    if (!at) return std::nullopt;
    InstanceEnd end;
    end.at = *at;
    std::optional<int> status;
    bool has_pid = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto eq = fields[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string_view key(fields[i].data(), eq);
        const std::string value = fields[i].substr(eq + 1);
        // When a key is repeated the last one counts, so an unreadable later status clears an
        // earlier good one and the line is rejected below.
        if (key == "status") status = integer(value);
        if (key == "pid") {
            end.pid = value;
            has_pid = true;
        }
    }
    if (!status || !has_pid) return std::nullopt;
    end.status = *status;
    return end;
}

// Puts single spaces between the fields, whatever white space the line had. A `from` of 1 leaves
// out the leading time.
std::string joined(const std::vector<std::string>& fields, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < fields.size(); ++i) out += (i > from ? " " : "") + fields[i];
    return out;
}

}  // namespace

// One entry without a string address or a known state fails the whole report, so the figures are
// never computed from part of a load. The remaining members are optional.
platform::Result<std::vector<LoadRequest>> requests_of_report(const nlohmann::json& report) {
    // find on a JSON value that is not an object returns end(), so looking up before the is_object
    // test is harmless; the entries below rely on the same behaviour.
    const auto listed = report.find("requests");
    if (!report.is_object() || listed == report.end() || !listed->is_array()) {
        return platform::fail_internal("The load report lists no requests");
    }
    std::vector<LoadRequest> requests;
    for (const auto& entry : *listed) {
        const auto address = entry.find("address");
        const auto state_text = entry.find("state");
        const auto state = entry.is_object() && state_text != entry.end() && state_text->is_string()
                               ? state_named(state_text->get<std::string>())
                               : std::nullopt;
        if (!state || address == entry.end() || !address->is_string()) {
            return platform::fail_internal("A request of the load report has no address or no state");
        }
        LoadRequest request;
        request.address = address->get<std::string>();
        request.state = *state;
        // Reports written before the driver kept it know only the state.
        const auto closed = entry.find("closed_for_good");
        // Only a boolean true counts as closed; a missing member or another type reads as false.
        request.closed_for_good = closed != entry.end() && closed->is_boolean() && closed->get<bool>();
        const auto kind = entry.find("kind");
        if (kind != entry.end() && kind->is_string()) request.kind = kind->get<std::string>();
        const auto named = entry.find("completion_signatures");
        if (named != entry.end() && named->is_array()) {
            for (const auto& signature : *named) {
                // An element that is not a string is skipped and does not fail the report.
                if (signature.is_string()) request.completion_signatures.push_back(signature.get<std::string>());
            }
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

// Requests that did not end go to exactly one of two figures: with three of them, an empty queue
// gives lost 3 and unfinished 0, and a queue still holding messages gives lost 0 and unfinished 3.
SoakFigures soak_figures(const std::vector<LoadRequest>& requests, const std::map<std::string, std::size_t>& ledger,
                         bool queue_empty, const std::map<std::string, std::set<std::string>>& landed_signatures) {
    const Ends ends = count_ends(requests, ledger);
    std::vector<LoadRequest> refused;
    std::vector<LoadRequest> sweeps;
    // Each request goes into one of the two lists, so a sweep that landed twice raises
    // sweep_duplicates and leaves duplicates and extra_landings alone.
    for (const auto& r : requests) (second_execution_refused(r.kind) ? refused : sweeps).push_back(r);
    const Duplicates duplicates = count_duplicates(ledger_mismatches(refused, ledger));
    const Duplicates sweep_duplicates = count_duplicates(ledger_mismatches(sweeps, ledger));
    // An address with no entry in landed_signatures is not counted, since there is no signature to
    // compare with. With the default empty map this figure is therefore 0.
    const auto without_completion = std::ranges::count_if(requests, [&](const LoadRequest& r) {
        const auto landed = landed_signatures.find(r.address);
        return landed != landed_signatures.end() && !completion_names_landing(r, landed->second);
    });
    return SoakFigures{.lost = queue_empty ? ends.not_ended : 0,
                       .unfinished = queue_empty ? 0 : ends.not_ended,
                       .duplicates = duplicates.requests,
                       .extra_landings = duplicates.extra_landings,
                       .terminal = ends.terminal,
                       .landed_closed_as_failed = ends.landed_closed_as_failed,
                       .landed_without_completion = static_cast<std::size_t>(without_completion),
                       .sweep_duplicates = sweep_duplicates.requests};
}

// An unreadable kill or outage line is dropped and so excuses nothing, which can only add crashes
// to the result. The crashes keep the order of `exits`.
std::vector<std::string> soak_crashes(std::string_view exits, std::string_view kills, std::string_view outages) {
    std::vector<std::pair<double, double>> down;
    for (const auto& fields : fields_by_line(outages)) {
        const auto start = seconds(fields.front());
        const auto end = fields.size() == 2 ? seconds(fields[1]) : std::nullopt;
        if (start && end) down.emplace_back(*start, *end);
    }
    std::set<std::string> killed;
    for (const auto& fields : fields_by_line(kills)) {
        if (fields.size() == 2) killed.insert(fields[1]);
    }
    std::vector<std::string> crashes;
    for (const auto& fields : fields_by_line(exits)) {
        const auto end = instance_end(fields);
        if (!end) {
            // The time may be the very part that could not be read, so the line is reported with
            // all its fields.
            crashes.push_back(joined(fields, 0));
            continue;
        }
        // Both conditions must hold: status 137 (128 plus signal 9) from a pid the run did not
        // kill is still a crash, and a killed pid with another status goes on to the outage test.
        if (killed.contains(end->pid) && end->status == 137) continue;
        // Both bounds are inclusive. An outage "100 110" covers ends from 99 to 140: status 1 at
        // 140 is excused, at 141 it is a crash, and status 2 at 105 is a crash as well.
        const bool broker_went = std::ranges::any_of(down, [&](const auto& outage) {
            return outage.first - 1 <= end->at && end->at <= outage.second + 30;
        });
        if ((end->status == 1 || end->status == 101) && broker_went) continue;
        crashes.push_back(joined(fields, 1));
    }
    return crashes;
}

namespace {

// Returns the exit status, so a caller can report and leave in one statement.
int soak_fail(const std::string& text) {
    std::fprintf(stderr, "soak: %s\n", text.c_str());
    return 1;
}

}  // namespace

// The report, the ledger and the yes or no are arguments 2 to 4. The last is checked before a file
// is opened, so a misspelt answer gives the usage text and not a wrong split between lost and
// unfinished.
int soak_figures_command(int argc, char** argv) {
    if (argc != 5 || (std::string_view(argv[4]) != "yes" && std::string_view(argv[4]) != "no")) return usage();
    const auto report_text = file_contents(argv[2]);
    if (!report_text) return soak_fail("Cannot read the load report");
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line must test before the report is used.
    const auto report = nlohmann::json::parse(*report_text, nullptr, false);
    if (report.is_discarded()) return soak_fail("The load report is not JSON");
    auto requests = requests_of_report(report);
    if (!requests) return soak_fail(requests.error().message);
    auto ledger_text = file_contents(argv[3]);
    if (!ledger_text) return soak_fail("Cannot read the ledger");
    // The last line counts too when a writer ended it without a line end.
    if (!ledger_text->empty() && ledger_text->back() != '\n') ledger_text->push_back('\n');
    const auto figures = soak_figures(*requests, read_ledger(*ledger_text), std::string_view(argv[4]) == "yes",
                                      read_ledger_signatures(*ledger_text));
    // The numbers carry no labels and are told apart by position alone, so this order is part of
    // the command's interface.
    std::printf("%zu %zu %zu %zu %zu %zu %zu %zu\n", figures.lost, figures.unfinished, figures.duplicates,
                figures.extra_landings, figures.terminal, figures.landed_closed_as_failed,
                figures.landed_without_completion, figures.sweep_duplicates);
    return 0;
}

// A file that cannot be read counts as empty, so a run without kills or outages needs no such
// files. The exit status is 0 even when crashes are printed; the output carries the verdict.
int soak_crashes_command(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string work = argv[2];
    const auto read = [&](const char* name) { return file_contents(work + "/" + name).value_or(""); };
    for (const auto& crash : soak_crashes(read("exits"), read("kills"), read("outages"))) std::printf("%s\n", crash.c_str());
    return 0;
}

}  // namespace sandbox
