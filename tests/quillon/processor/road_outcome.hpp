#pragma once

// One row type and one checker for the tables of how each road ends short of a landing: the end
// (terminal outcome or retriable failure), its text, the ERROR lines, the processor's spans and
// the failure code that decided it.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace processor_test {

enum class Ends { terminal, retriable };

// One way a road ends. `Arrange` sets the scene up before the run; `Also` holds what a road
// checks beside the outcome.
template <class Arrange, class Also = std::monostate>
struct OutcomeRow {
    std::string name;
    Arrange arrange;
    Ends ends;
    // The reason of a terminal outcome or the text of a retriable failure: whole, or its beginning
    // when the rest comes from the fake.
    std::string text;
    bool text_is_prefix = false;
    // Whether the text is also the whole of an ERROR line.
    bool logged = true;
    // The processor's spans in order; "!" marks a failed one, which carries the text.
    std::vector<std::string> spans = {};
    // Further ERROR lines, by their beginning.
    std::vector<std::string> other_errors = {};
    // The failure code that decided terminal or retriable; none where the step decides by itself
    // (the request's own checks, the chain's bank errors, the failures every delivery retries).
    std::optional<platform::ErrorCode> decided_by = std::nullopt;
    Also also = {};
};

inline bool error_line_starts_with(const test_support::LogCapture& logs, const std::string& start) {
    const auto entries = logs.entries();
    return std::ranges::any_of(entries, [&](const auto& entry) {
        return entry.level == spdlog::level::err && entry.text.starts_with(start);
    });
}

// Checks the end a row names against the result, the log and the processor's `spans`, none of
// which may end the trace. Gives the text ("" when the kind of end is wrong).
template <class Arrange, class Also>
std::string expect_outcome(const OutcomeRow<Arrange, Also>& row, const quillon::processor::ProcessResult& result,
                           const test_support::LogCapture& logs, const EventList& spans) {
    const bool terminal = row.ends == Ends::terminal;
    const std::string text = expect_road_end(result, terminal, row.text, row.text_is_prefix, row.logged, logs);
    for (const auto& line : row.other_errors) EXPECT_TRUE(error_line_starts_with(logs, line)) << line;
    expect_decided_by(result, terminal, row.decided_by);
    std::vector<std::string> marked;
    for (const auto& span : spans) {
        marked.push_back((span.error ? "!" : "") + span.name);
        if (span.error) {
            EXPECT_EQ(*span.error, text) << "a failed span carries the outcome's text: " << span.name;
        }
        EXPECT_FALSE(span.is_trace_terminating) << span.name;
    }
    EXPECT_EQ(marked, row.spans);
    return text;
}

}  // namespace processor_test
