/*
 * Pins down the steps that the claim, withdrawal and swap roads have in common, calling them
 * directly with made-up results instead of running a whole road against a fake network. The first
 * tests feed tables of inputs to the pure decisions: whether a failure is final, how large a
 * compute limit or bundle may be, which simulation errors are worth a warning, and what a
 * landing's end means for the request. The last two drive a RoadContext, whose reports pass
 * through a checkpoint channel and come back as spans. Where log lines matter, the capture is
 * created before the call under test, since it has to be listening when the line is written.
 */
#include "quillon/processor/shared_steps.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillon/processor/road_context.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::transaction_execution_struct::TransactionExecutionRequest;
using quillon::processor::ReportedStep;
using quillon::processor::RoadContext;
using spdlog::level::level_enum;

// The one verdict on a failed step: the request ends for good only when its own bytes or an
// outside service's explicit answer decided the failure; an outage leaves it to a later delivery.
TEST(FailureVerdict, OnlyTheRequestOrAnAnswerEndsItForGood) {
    using platform::ErrorCode;
    // Each code is tried twice: on the bare verdict, and through end_by_code and finish, so the
    // two cannot drift apart.
    struct Case {
        ErrorCode code;
        bool terminal;
    };
    const Case cases[] = {
        {ErrorCode::invalid_request, true},    {ErrorCode::too_large, true},
        {ErrorCode::refused, true},            {ErrorCode::unavailable, false},
        {ErrorCode::timed_out, false},         {ErrorCode::cancelled, false},
        {ErrorCode::undecodable_reply, false}, {ErrorCode::internal, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::to_string(c.code));
        EXPECT_EQ(quillon::processor::ends_request_for_good(c.code), c.terminal);
        // The step's own text is the reason or the error; a retriable failure keeps the code.
        const auto result = quillon::processor::finish(
            quillon::processor::end_by_code(platform::Error("cause", c.code), "Failed to do it due to: cause"));
        // A final end is a value of the result, not an error. Only a retriable end takes the error
        // side, and there the step's text replaces the original "cause" while the code stays.
        if (c.terminal) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, quillon::processor::ExecutionOutcome::terminal("Failed to do it due to: cause"));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), platform::Error("Failed to do it due to: cause", c.code));
        }
    }
}

// The limit is the last transaction's units times 1.2, rounded down, then held between 1,400,000
// and the largest 32-bit value. For example, 1,166,668 gives 1,400,001.6 and so 1,400,001, while
// 1,166,667 gives 1,400,000.4 and stays at the floor.
TEST(ComputeUnitLimit, TwentyPercentAboveTheLastTransactionWithAFloor) {
    struct Case {
        std::vector<std::uint64_t> units;  // per simulated transaction; the last one counts
        std::uint32_t limit;
    };
    // The list {5,000,000, 100} shows that an earlier, larger transaction does not raise the
    // limit, and an empty list gets the floor. At the top, 3,579,139,413 gives 4,294,967,295.6,
    // which rounds down to exactly the 32-bit maximum; the largest 64-bit input must saturate
    // there, not wrap around in the multiplication or the narrowing.
    const Case cases[] = {
        {{}, 1'400'000},
        {{100}, 1'400'000},
        {{5'000'000, 100}, 1'400'000},
        {{1'166'666}, 1'400'000},
        {{1'166'667}, 1'400'000},
        {{1'166'668}, 1'400'001},
        {{1'200'000}, 1'440'000},
        {{100, 1'200'000}, 1'440'000},
        {{3'579'139'412}, 4'294'967'294},
        {{3'579'139'413}, 4'294'967'295},
        {{18'446'744'073'709'551'615ull}, 4'294'967'295},
    };
    for (const auto& c : cases) {
        std::vector<quillon::models::rpc_response::TransactionResult> results(c.units.size());
        for (std::size_t i = 0; i < c.units.size(); ++i) results[i].units_consumed = c.units[i];
        // The failing case is named by its last unit count; back() on an empty vector is
        // undefined, so the empty case prints 0.
        EXPECT_EQ(quillon::processor::compute_unit_limit(results), c.limit)
            << (c.units.empty() ? 0 : c.units.back());
    }
}

// Only the sum of the three counts matters: up to 3 passes, whichever count it comes from. The
// total named in the text is that sum plus two, so 2 + 1 + 1 reads as 6 transactions against the
// limit of 5, and 3 + 0 + 0 fills the bundle exactly.
TEST(BundleLimit, AtMostThreeBufferAndUpdateTransactions) {
    struct Case {
        std::size_t a, b, c;
        std::optional<std::string> failure;
    };
    const auto text = quillon::processor::kWithdrawalTexts.bundle_limit;
    const Case cases[] = {
        {0, 0, 0, std::nullopt},
        {1, 1, 1, std::nullopt},
        {3, 0, 0, std::nullopt},
        {2, 1, 1, "Withdrawal bundle exceeds Jito's 5-transaction limit (6 transactions)"},
        {4, 0, 0, "Withdrawal bundle exceeds Jito's 5-transaction limit (6 transactions)"},
        {3, 1, 1, "Withdrawal bundle exceeds Jito's 5-transaction limit (7 transactions)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillon::processor::bundle_limit_failure(c.a, c.b, c.c, text), c.failure) << c.a << c.b << c.c;
    }
}

TEST(BufferSimulationWarnings, OnlyBankErrorsAreLoggedAndEveryTransactionIsKept) {
    std::vector<quillon::clients::RepackResult> buffers(5);
    // Just the first two codes lead to a warning. An unrelated code, a missing code and 6000 must
    // pass silently, yet their transactions are still returned.
    const std::optional<std::uint32_t> codes[] = {6020, 6023, 42, std::nullopt, 6000};
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        buffers[i].custom_error_code = codes[i];
        buffers[i].transaction.signatures.resize(1);
        // A different signature byte per transaction makes them unequal, so the comparison below
        // also catches a swapped order or a duplicate.
        buffers[i].transaction.signatures[0].bytes[0] = static_cast<std::uint8_t>(i);
    }
    test_support::LogCapture logs;
    auto transactions =
        quillon::processor::buffer_simulation_warnings(buffers, quillon::processor::kClaimTexts.buffer_warning);

    // Checked with ASSERT because the loop after it indexes the returned list by the input's size.
    ASSERT_EQ(transactions.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(transactions[i], buffers[i].transaction);
    const std::vector<std::pair<level_enum, std::string>> expected = {
        {level_enum::warn,
         "Create or append merkle proof buffer transaction simulation ran InvalidMerkleProofBuffer error (non-fatal, "
         "will be caught by bundle simulation)"},
        {level_enum::warn,
         "Create or append merkle proof buffer transaction simulation ran ArithmeticOverflow error (non-fatal, will "
         "be caught by bundle simulation)"},
    };
    // The whole list is compared, so a warning for one of the other three buffers would fail the
    // test as well.
    EXPECT_EQ(processor_test::warnings_and_errors(logs), expected);
}

// A bundle that did not land takes its text from the road's own table, hence one case for each of
// two roads. A bank error or another failure carries its text with it and must come through
// unchanged; the bank error is final, while the other failure is retriable with the code internal.
TEST(SettleLanding, EveryLandingEndOfARoadWithoutAttempts) {
    using quillon::processor::LandingEnd;
    using quillon::processor::ProcessResult;
    using Outcome = quillon::processor::ExecutionOutcome;
    struct Case {
        const char* what;
        LandingEnd end;
        const quillon::processor::RoadTexts* texts;
        ProcessResult result;
    };
    const Case cases[] = {
        {"landed", {LandingEnd::Landed{"sig"}}, &quillon::processor::kWithdrawalTexts, Outcome::success("sig")},
        {"withdrawal not landed", {LandingEnd::NotLanded{}}, &quillon::processor::kWithdrawalTexts,
         std::unexpected(platform::Error(
             "Failed to send and confirm solana withdrawal transaction. Jito bundle did not land", platform::ErrorCode::internal))},
        {"claim not landed", {LandingEnd::NotLanded{}}, &quillon::processor::kClaimTexts,
         std::unexpected(
             platform::Error("Failed to send and confirm invalidate request transaction. Jito bundle did not land", platform::ErrorCode::internal))},
        {"bank error", {LandingEnd::TerminalBankError{"Halvora bank program error: ExpiredRequest (code: 6002)"}},
         &quillon::processor::kClaimTexts, Outcome::terminal("Halvora bank program error: ExpiredRequest (code: 6002)")},
        {"failed", {LandingEnd::Failed{"Failed to send solana withdrawal transaction due to: x"}},
         &quillon::processor::kWithdrawalTexts,
         std::unexpected(platform::Error("Failed to send solana withdrawal transaction due to: x", platform::ErrorCode::internal))},
    };
    // Compared as the std::expected they are: gtest's equality on the [[nodiscard]] wrapper itself
    // would ask std::expected to compare it with a value.
    using Compared = std::expected<quillon::processor::ExecutionOutcome, platform::Error>;
    for (const auto& c : cases) {
        const Compared settled = quillon::processor::settle_landing(c.end, *c.texts);
        EXPECT_EQ(settled, static_cast<const Compared&>(c.result)) << c.what;
    }
}

TEST(StepSpans, StartTimeFollowsRetakesAndAttributesCarryTheRequest) {
    processor_test::Checkpoints checkpoints;
    processor_test::TestClock clock;
    clock.set(1000);
    TransactionExecutionRequest request;
    request.request_account_address = "RequestAccount1111111111111111111111111111";
    request.halvora_tx_hash = "halvora-hash";
    // The road reads the clock when it is built, which makes 1000 the start of the first step. The
    // clock must therefore be set before this line.
    RoadContext road(request, EventIntent::Withdrawal, "job-span", checkpoints.sender(), clock.time_source());

    clock.set(2000);
    road.report_success(ReportedStep::RequestAccount);
    road.report_failure(ReportedStep::Signature, "no signature");  // no retake: shares the start
    // Taken while the clock still shows 2000, so the third span runs from 2000 to 3000. Without
    // the retake it would start at 1000 like the two before it.
    road.retake_start_time();
    clock.set(3000);
    road.report_success(ReportedStep::WithdrawalSend, "signature-text");

    auto spans = checkpoints.spans();
    // The expectation arrays below have three entries, so a different number of spans must stop
    // the test before they are indexed.
    ASSERT_EQ(spans.size(), 3u);
    const std::int64_t starts[] = {1000, 1000, 2000};
    const std::int64_t ends[] = {2000, 2000, 3000};
    const char* names[] = {"Deserializing request account data", "Get BLS signature", "Send transaction"};
    const std::optional<std::string> errors[] = {std::nullopt, "no signature", std::nullopt};
    const std::optional<std::string> hashes[] = {std::nullopt, std::nullopt, "signature-text"};
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(spans[i].name, names[i]);
        EXPECT_EQ(spans[i].started_at_ms, starts[i]);
        EXPECT_EQ(spans[i].ended_at_ms, ends[i]);  // the road's clock closes the span
        EXPECT_EQ(spans[i].error, errors[i]);
        EXPECT_EQ(spans[i].parent_span_id, "job-span");
        EXPECT_FALSE(spans[i].is_trace_terminating);
        ASSERT_TRUE(spans[i].attributes);
        const auto& attributes = *spans[i].attributes;
        EXPECT_EQ(attributes["request_account_address"], request.request_account_address);
        EXPECT_EQ(attributes["intent"], "Withdrawal");
        EXPECT_EQ(attributes["halvora_tx_hash"], "halvora-hash");
        if (hashes[i]) {
            EXPECT_EQ(attributes["external_chain_tx_hash"], *hashes[i]);
        } else {
            // The key is present even when a step has no transaction to name; its value is then
            // null.
            EXPECT_TRUE(attributes["external_chain_tx_hash"].is_null());
        }
        EXPECT_EQ(attributes["done_by"], "quillon-service");
    }
    // These two spans share their start and end times, so the id is what tells them apart.
    EXPECT_NE(spans[0].span_id, spans[1].span_id);
}

TEST(StepSpans, AClosedChannelIsLoggedWithTheStepsOwnTextAndChangesNothing) {
    processor_test::Checkpoints checkpoints;
    // Closed before the road gets its sender, so that both reports below fail to be handed over.
    checkpoints.close();
    TransactionExecutionRequest request;
    RoadContext road(request, EventIntent::Claim, "job-span", checkpoints.sender());

    test_support::LogCapture logs;
    road.report_success(ReportedStep::ClaimCrafting);
    auto ended = road.fail_terminal(ReportedStep::ClaimCrafting, "crafting failed");

    // fail_terminal hands back the road's end on the error side, and the lost span must not alter
    // it.
    ASSERT_TRUE(ended.error().has_value());
    EXPECT_EQ(*ended.error(), quillon::processor::ExecutionOutcome::terminal("crafting failed"));
    // Order matters here: a successful step logs nothing but the failed hand-over, while a failed
    // step logs its own text first and the failed hand-over after it. The hand-over text also
    // differs between success and failure of the same step.
    const std::vector<std::pair<level_enum, std::string>> expected = {
        {level_enum::err, "[Event] Failed to send claim transaction crafting event to publisher due to: channel closed"},
        {level_enum::err, "crafting failed"},
        {level_enum::err,
         "[Event] Failed to send failed invalidate request v2 transaction crafting event to publisher due to: channel "
         "closed"},
    };
    EXPECT_EQ(processor_test::warnings_and_errors(logs), expected);
}

}  // namespace
