// How the sandbox reads what the service published: outcomes, deliveries, completion messages,
// the instances' settlements and the trace tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/sandbox/report.hpp"

namespace {

using sandbox::Ending;
using sandbox::Observations;
using sandbox::ScenarioRequest;
using sandbox::Span;
using sandbox::State;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const char* kAddress = "Addr1111111111111111111111111111111111111111";
constexpr std::int64_t kStart = 1'000'000;

ScenarioRequest request_of(std::string kind, std::string address, std::vector<Ending> endings, std::size_t deliveries,
                           std::size_t completions) {
    ScenarioRequest request;
    request.label = kind;
    request.body = "{}";
    request.kind = std::move(kind);
    request.address = std::move(address);
    request.published_at_ms = kStart;
    request.expected = {.endings = std::move(endings), .deliveries = deliveries, .completions = completions};
    return request;
}

ScenarioRequest withdrawal(std::vector<Ending> endings, std::size_t deliveries, std::size_t completions) {
    return request_of("withdrawal", kAddress, std::move(endings), deliveries, completions);
}

const std::string kRoot = std::string(kAddress) + "withdrawal";

Span span(std::string id, std::string parent, std::string name, std::int64_t start, std::int64_t length,
          std::optional<std::string> error) {
    Span s;
    s.id = std::move(id);
    s.parent = std::move(parent);
    s.name = std::move(name);
    s.started_ms = start;
    s.ended_ms = start + length;
    s.error = std::move(error);
    return s;
}

Span job(std::string id, std::int64_t start, std::optional<std::string> error, std::optional<std::string> tx = {}) {
    auto s = span(std::move(id), kRoot, "Execute withdrawal on external chain", start, 500, std::move(error));
    s.tx_hash = std::move(tx);
    return s;
}

Span step(std::string parent, std::string name, std::int64_t start, std::optional<std::string> error = {}) {
    return span(name + "@" + parent, std::move(parent), name, start, 20, std::move(error));
}

std::string completion() { return std::string(R"({"transaction_hash":"sig","request_account_address":")") + kAddress + "\"}"; }

TEST(SandboxReport, OutcomeDeliveriesAndProblemsFromTheSpans) {
    auto terminal_root = span(kRoot, "", "Withdrawal", kStart, 900, "Request expired");
    terminal_root.terminating = true;
    // A span of the same address under another kind belongs to another request.
    const auto other_kind = span("x", std::string(kAddress) + "swap", "Execute swap on external chain", kStart, 1, {});
    struct Case {
        const char* what;
        std::vector<Span> spans;
        std::size_t completions;
        ScenarioRequest request;
        State state;
        std::string outcome;
        std::size_t deliveries;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"landed at once", {job("j1", kStart + 10, {}, "Sig1"), other_kind}, 1, withdrawal({Ending::landed}, 1, 1),
         State::landed, "Sig1", 1, {}},
        {"requeued once, then landed", {job("j1", kStart + 10, "sim failed"), job("j2", kStart + 700, {}, "Sig2")}, 1,
         withdrawal({Ending::landed}, 2, 1), State::landed, "Sig2", 2, {}},
        {"ended for good", {job("j1", kStart + 10, {}), terminal_root}, 0, withdrawal({Ending::terminal}, 1, 0),
         State::terminal, "Request expired", 1, {}},
        {"still going round", {job("j1", kStart + 10, "sim failed")}, 0, withdrawal({Ending::landed}, 1, 1),
         State::requeued, "sim failed", 1, {"requeued, expected landed", "0 completion messages, expected 1"}},
        {"executed twice", {job("j1", kStart + 10, {}, "Sig1"), job("j2", kStart + 20, {}, "Sig1")}, 2,
         withdrawal({Ending::landed}, 1, 1), State::landed, "Sig1", 2,
         {"2 deliveries, expected 1", "2 completion messages, expected 1"}},
        {"nothing yet", {other_kind}, 0, withdrawal({Ending::landed, Ending::terminal}, 1, 0), State::pending, "", 0,
         {"pending, expected landed or terminal", "0 deliveries, expected 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Observations seen;
        for (const auto& s : c.spans) seen.add_span(s);
        for (std::size_t i = 0; i < c.completions; ++i) seen.add_completion(completion());
        const auto report = seen.report(c.request);
        EXPECT_EQ(report.state, c.state);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.deliveries, c.deliveries);
        EXPECT_EQ(report.problems, c.problems);
    }
}

TEST(SandboxReport, SettledOnlyOnceEveryExpectedDeliveryAndCompletionArrived) {
    const std::vector<ScenarioRequest> requests = {
        withdrawal({Ending::landed}, 2, 1),
        [] {
            ScenarioRequest garbage;
            garbage.label = "garbage";
            garbage.body = "{";
            garbage.expected.endings = {Ending::dropped};
            return garbage;
        }(),
    };
    Observations seen;
    seen.add_span(job("j1", kStart + 10, "sim failed"));
    EXPECT_FALSE(seen.settled(requests));
    seen.add_span(job("j2", kStart + 700, {}, "Sig2"));
    EXPECT_FALSE(seen.settled(requests)) << "its completion message has not come";
    seen.add_completion(completion());
    EXPECT_FALSE(seen.settled(requests)) << "no instance has dropped the undecodable body yet";
    seen.set_log_counts(sandbox::count_log_lines(
        "[error] Failed to deserialize TransactionExecutionRequest struct from amqp payload due to: x\n"));
    EXPECT_TRUE(seen.settled(requests));
    EXPECT_EQ(seen.report(requests[1]).state, State::dropped);
}

TEST(SandboxReport, InstancesMustSettleEachDeliveryOnce) {
    const std::vector<ScenarioRequest> requests = {withdrawal({Ending::landed}, 2, 1)};
    Observations seen;
    seen.add_span(job("j1", kStart + 10, "sim failed"));
    seen.add_span(job("j2", kStart + 700, {}, "Sig2"));
    const std::string ack = "[info] Successfully ACK message from intent execution queue\n";
    const std::string republish = "[info] Successfully republished intent execution payload to the back of the queue\n";

    auto counts = sandbox::count_log_lines(ack + republish);
    seen.set_log_counts(counts);
    EXPECT_THAT(seen.overall_problems(requests), IsEmpty());

    counts += sandbox::count_log_lines(ack);  // a second instance acknowledged it as well
    seen.set_log_counts(counts);
    EXPECT_THAT(seen.overall_problems(requests),
                ElementsAre("the instances acknowledged 2 deliveries; 1 requests ended"));
}

TEST(SandboxReport, TraceTreeNestsStepsUnderTheirDelivery) {
    Observations seen;
    seen.add_span(step("j2", "Get BLS signature", kStart + 710));
    seen.add_span(step("j1", "Get BLS signature", kStart + 20, "timed out"));
    seen.add_span(job("j1", kStart + 10, "timed out"));
    seen.add_span(job("j2", kStart + 700, {}, "Sig2"));
    const auto tree = seen.trace_tree(withdrawal({Ending::landed}, 2, 1));
    // A landed request's root span is never closed: the tree says it landed, not that it is open,
    // and shows no id glued together from address and kind.
    EXPECT_EQ(tree, std::string("withdrawal ") + kAddress + "\n" +
                        "  request landed  tx Sig2\n"
                        "    job j1  Execute withdrawal on external chain  500 ms\n"
                        "      error: timed out\n"
                        "      Get BLS signature  20 ms\n"
                        "        error: timed out\n"
                        "    job j2  Execute withdrawal on external chain  500 ms  tx Sig2\n"
                        "      Get BLS signature  20 ms\n");
}

// A swap whose first bundle the aggregator refused for slippage, as the service logged it and as
// its spans reported it: one delivery, two bundles, the refusal only in the log.
constexpr const char* kSwapAddress = "Swap1111111111111111111111111111111111111111";
const std::string kSignature(88, 'S');
const std::string kRefusal =
    "Request tx hash transaction simulation error. Program ID: JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4 has "
    "errored out with error code: 6001";

std::string swap_log() {
    const std::string named = std::string("[request=") + kSwapAddress + " kind=swap job=j1] ";
    return "2026-12-18T13:00:00.000001Z info Received message from intent execution queue\n"
           "2026-12-18T13:00:00.000002Z info " + named + "Executing swap transaction\n"
           "2026-12-18T13:00:00.000003Z info " + named + "Simulating jito bundle with base64 transactions: [\"AQ\"]\n"
           "2026-12-18T13:00:00.000004Z error " + named + kRefusal + "\n"
           "2026-12-18T13:00:00.000005Z info " + named + "Simulating jito bundle with base64 transactions: [\"AR\"]\n"
           // The same address under another kind is another request.
           "2026-12-18T13:00:00.000006Z error [request=" + kSwapAddress + " kind=claim job=j9] not this one\n"
           "2026-12-18T13:00:00.000007Z info " + named + "Successfully ACK message from intent execution queue\n";
}

ScenarioRequest swap_request() { return request_of("swap", kSwapAddress, {Ending::landed}, 1, 1); }

TEST(SandboxReport, ReadsTheRequestsNamedInTheLogs) {
    const auto lines = sandbox::request_log_lines(swap_log());
    ASSERT_EQ(lines.size(), 6u) << "the unnamed line is left out";
    EXPECT_EQ(lines[0].level, "info");
    EXPECT_EQ(lines[0].address, kSwapAddress);
    EXPECT_EQ(lines[0].kind, "swap");
    EXPECT_EQ(lines[0].job, "j1");
    EXPECT_EQ(lines[0].words, "Executing swap transaction");
    EXPECT_EQ(lines[2].level, "error");
    EXPECT_EQ(lines[2].words, kRefusal);
    EXPECT_EQ(lines[4].kind, "claim");
}

TEST(SandboxReport, ABundleRefusedWithinADeliveryCountsAsAnAttemptAndShowsItsError) {
    const auto request = swap_request();
    const std::string root = std::string(kSwapAddress) + "swap";
    Observations seen;
    auto swap_job = span("j1", root, "Execute swap on external chain", kStart + 100, 1100, {});
    swap_job.tx_hash = kSignature;
    seen.add_span(swap_job);
    seen.add_completion(std::string(R"({"request_account_address":")") + kSwapAddress + "\"}");
    seen.set_request_log_lines(sandbox::request_log_lines(swap_log()));

    const auto report = seen.report(request);
    EXPECT_EQ(report.state, State::landed);
    EXPECT_EQ(report.deliveries, 1u);
    EXPECT_EQ(report.attempts, 2u);
    EXPECT_EQ(report.duration_ms, 1200);
    EXPECT_THAT(report.problems, IsEmpty());

    const auto tree = seen.trace_tree(request);
    EXPECT_EQ(tree, std::string("swap ") + kSwapAddress + "\n" +
                        "  request landed  tx SSSSSSSS...SSSSSSSS\n"
                        "    job j1  Execute swap on external chain  1.100 s  tx SSSSSSSS...SSSSSSSS\n"
                        "  logged by the instances, shown in no span:\n" +
                        sandbox::wrap("error " + kRefusal, 4));
}

TEST(SandboxReport, TableRowsFitTheWidthAndSayWhatTheyCount) {
    const auto landed_request = swap_request();
    auto terminal_request = withdrawal({Ending::terminal}, 1, 0);
    sandbox::RequestReport landed{&landed_request, State::landed, kSignature, 1, 2, 1, 1200, {}};
    sandbox::RequestReport terminal{&terminal_request, State::terminal, std::string(300, 'r'), 1, 1, 0, 95'000,
                                    {"terminal, expected landed"}};
    const auto table = sandbox::summary_table({landed, terminal});
    std::istringstream lines(table);
    std::vector<std::string> rows;
    for (std::string row; std::getline(lines, row);) {
        EXPECT_LE(row.size(), sandbox::kReportWidth) << row;
        rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 5u);
    EXPECT_THAT(rows[0], testing::StartsWith("kind"));
    EXPECT_THAT(rows[1], testing::StartsWith(std::string("swap       ") + kSwapAddress + " landed          2   1.200 s"));
    EXPECT_THAT(rows[1], testing::EndsWith("tx SSSSSSSS...SSSSSSSS"));
    EXPECT_THAT(rows[2], testing::EndsWith("rrr..."));
    EXPECT_THAT(rows[2], HasSubstr(" 95.000 s"));
    EXPECT_THAT(rows[3], HasSubstr("UNEXPECTED: terminal, expected landed"));
    EXPECT_THAT(table, HasSubstr("time: from publication to the end of the request's last delivery"));
    EXPECT_THAT(table, HasSubstr("attempts: deliveries, or bundles tried"));
}

TEST(SandboxReport, WrapsLongTextsWithinTheWidth) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t indent;
        std::size_t width;
        std::string wrapped;
    };
    const std::vector<Case> cases = {
        {"short", "error: timed out", 4, 30, "    error: timed out\n"},
        {"between words", "one two three four", 2, 12, "  one two\n  three four\n"},
        {"a word wider than a line", "abcdefghijklmnopqrstuvwxyz end", 2, 12, "  abcdefghij\n  klmnopqrst\n  uvwxyz end\n"},
        {"nothing", "", 2, 12, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox::wrap(c.text, c.indent, c.width), c.wrapped) << c.what;
}

}  // namespace
