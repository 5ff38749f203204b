// How the sandbox reads what the service published: outcomes, deliveries, completion messages,
// the instances' settlements and the trace tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

ScenarioRequest withdrawal(std::vector<Ending> endings, std::size_t deliveries, std::size_t completions) {
    ScenarioRequest request;
    request.label = "w";
    request.body = "{}";
    request.kind = "withdrawal";
    request.address = kAddress;
    request.published_at_ms = kStart;
    request.expected = {.endings = std::move(endings), .deliveries = deliveries, .completions = completions};
    return request;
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
    EXPECT_EQ(tree, std::string("withdrawal ") + kAddress + "\n" +
                        "  root " + kRoot + "  (open: the request's trace does not end on success)\n"
                        "    job j1  Execute withdrawal on external chain  500 ms  error: timed out\n"
                        "      Get BLS signature  20 ms  error: timed out\n"
                        "    job j2  Execute withdrawal on external chain  500 ms  tx Sig2\n"
                        "      Get BLS signature  20 ms\n");
}

}  // namespace
