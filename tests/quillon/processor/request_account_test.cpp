/*
 * Checks how each road reads the account bytes that come with a request, and what it reports when
 * those bytes end the request. The first test runs a table of accounts through the account step of
 * the row's road and compares the outcome, the warning and error lines and the checkpoint spans.
 * Each row gets its own channel, clock, request and log capture, so nothing carries over from one
 * row to the next. The second test calls request_standing directly to pin down the rule by which
 * expiry outranks status.
 */
#include "quillon/processor/request_account.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using processor_test::deposit_account;
using processor_test::request_account;
using quillon::processor::ProcessResult;
using quillon::processor::RoadContext;
using spdlog::level::level_enum;

constexpr std::string_view kJobSpan = "5f0c2a9e-1b7d-4c3e-9a51-0d2e6f7a8b90";
// request_standing takes seconds but TestClock is set in milliseconds, so the first test
// multiplies by 1000.
constexpr std::int64_t kNow = 1'700'000'000;  // seconds

enum class Road { Swap, Withdrawal, Sweep, Claim };

// One row of the table: the input bytes and all that may be seen of the step. `logged` and `spans`
// are compared whole, so an empty list means that nothing at all may be reported, while a span
// list holding one empty optional asks for one success span.
struct Case {
    const char* what;
    Road road;
    platform::Bytes data;
    // None: the road goes on. Otherwise the terminal reason.
    std::optional<std::string> terminal;
    // Warning and error lines.
    std::vector<std::pair<level_enum, std::string>> logged;
    // One entry per span: its error (none for a success span).
    std::vector<std::optional<std::string>> spans;
};

// Runs the road's account step: none when the road goes on.
std::optional<ProcessResult> run(Road road, RoadContext& context, std::optional<std::int64_t>* claimed_valid_till) {
    // A step gives a value when the road goes on and otherwise an error that holds the road's
    // ProcessResult. That result can itself be a success holding a terminal outcome, so "ended"
    // here does not mean "failed". The two levels are kept apart by turning "goes on" into
    // nullopt.
    auto ended = [](auto result) -> std::optional<ProcessResult> {
        if (result) return std::nullopt;
        return std::move(result.error());
    };
    switch (road) {
        case Road::Swap: return ended(quillon::processor::swap_request_account_step(context));
        case Road::Withdrawal: return ended(quillon::processor::withdrawal_request_account_step(context));
        case Road::Sweep: return ended(quillon::processor::deposit_request_account_step(context));
        case Road::Claim: {
            auto result = quillon::processor::claim_request_account_step(context);
            // Read before `result` is moved into ended(), which drops the value. The other roads
            // leave the caller's optional empty.
            if (result) *claimed_valid_till = *result;
            return ended(std::move(result));
        }
    }
    // Reached only by a value that is none of the enumerators.
    return std::nullopt;
}

EventIntent intent_of(Road road) {
    switch (road) {
        case Road::Swap: return EventIntent::Swap;
        case Road::Withdrawal: return EventIntent::Withdrawal;
        case Road::Sweep: return EventIntent::Sweep;
        case Road::Claim: return EventIntent::Claim;
    }
    return EventIntent::Swap;
}

TEST(RequestAccountStep, DecodeExpiryAndStatusByRoad) {
    // The earliest valid-till that is still open: at kNow itself a request has already expired.
    const std::int64_t later = kNow + 1;
    const std::string swap_decode = "Failed to deserialize swap request account data due to: InvalidAccountData";
    const std::string withdrawal_decode =
        "Failed to deserialize withdrawal request account data due to: InvalidAccountData";
    const std::string deposit_decode = "Failed to deserialize deposit request account data due to: InvalidAccountData";
    const std::string claim_swap = "AMQP payload's request_account_data failed to deserialise into a SwapRequest: InvalidAccountData";
    const std::string claim_withdrawal =
        "AMQP payload's request_account_data failed to deserialise into a WithdrawalRequest: InvalidAccountData";
    const std::string neither = "Account discriminator is neither a SwapRequest nor a WithdrawalRequest";
    // Both numbers are the same because the expired swap rows are valid till exactly kNow. The
    // current time must be cut to whole seconds: the clock reads 1700000000900 ms during the step,
    // which has to print as 1700000000. Rounding would give 1700000001 and would also expire the
    // rows valid till `later`.
    const std::string swap_expired = fmt::format("Swap request has expired. [Valid till: {0}]-[Current time: {0}]", kNow);
    const std::string withdrawal_expired =
        fmt::format("Withdrawal request has expired. [Valid till: {}]-[Current time: {}]", kNow - 5, kNow);
    const auto error = level_enum::err;
    const auto warn = level_enum::warn;
    const std::optional<std::string> ok;

    // Sizes are exact: 592 bytes for a swap, 672 for a withdrawal, 504 for a deposit, so one byte
    // more or less fails to decode. A span records only the decoding, which is why an expired or
    // already swapped request still has a success span. An expired request logs a warning, an
    // already finished one logs nothing, and a deposit that fails to decode shows its error in the
    // span alone. A deposit already swept sends no span. A claim picks the layout by the kind byte
    // and goes on whatever the expiry or status.
    const std::vector<Case> cases = {
        {"swap that goes on", Road::Swap, request_account(592, 1, 0, later), {}, {}, {ok}},
        {"swap status 3 goes on", Road::Swap, request_account(592, 1, 3, later), {}, {}, {ok}},
        {"swap of 591 bytes", Road::Swap, request_account(591, 1, 0, later), swap_decode, {{error, swap_decode}}, {swap_decode}},
        {"swap of 593 bytes", Road::Swap, request_account(593, 1, 0, later), swap_decode, {{error, swap_decode}}, {swap_decode}},
        {"swap with kind 2", Road::Swap, request_account(592, 2, 0, later), swap_decode, {{error, swap_decode}}, {swap_decode}},
        {"swap status 4", Road::Swap, request_account(592, 1, 4, later), swap_decode, {{error, swap_decode}}, {swap_decode}},
        {"empty swap", Road::Swap, {}, swap_decode, {{error, swap_decode}}, {swap_decode}},
        {"swap expiring this second", Road::Swap, request_account(592, 1, 0, kNow), swap_expired, {{warn, swap_expired}}, {ok}},
        {"expired swap already swapped", Road::Swap, request_account(592, 1, 1, kNow), swap_expired, {{warn, swap_expired}}, {ok}},
        {"swap already swapped", Road::Swap, request_account(592, 1, 1, later), "Swap request has already been swapped", {}, {ok}},
        {"swap already claimed", Road::Swap, request_account(592, 1, 2, later), "Swap request has already been claimed", {}, {ok}},

        {"withdrawal that goes on", Road::Withdrawal, request_account(672, 2, 0, later), {}, {}, {ok}},
        {"withdrawal status 3 goes on", Road::Withdrawal, request_account(672, 2, 3, later), {}, {}, {ok}},
        {"withdrawal of 671 bytes", Road::Withdrawal, request_account(671, 2, 0, later), withdrawal_decode,
         {{error, withdrawal_decode}}, {withdrawal_decode}},
        {"withdrawal with kind 1", Road::Withdrawal, request_account(672, 1, 0, later), withdrawal_decode,
         {{error, withdrawal_decode}}, {withdrawal_decode}},
        {"withdrawal status 200", Road::Withdrawal, request_account(672, 2, 200, later), withdrawal_decode,
         {{error, withdrawal_decode}}, {withdrawal_decode}},
        {"expired withdrawal already claimed", Road::Withdrawal, request_account(672, 2, 2, kNow - 5), withdrawal_expired,
         {{warn, withdrawal_expired}}, {ok}},
        {"withdrawal already withdrawn", Road::Withdrawal, request_account(672, 2, 1, later),
         "Withdrawal request has already been withdrawn", {}, {ok}},
        {"withdrawal already claimed", Road::Withdrawal, request_account(672, 2, 2, later),
         "Withdrawal request has already been claimed", {}, {ok}},

        {"deposit that goes on", Road::Sweep, deposit_account(0), {}, {}, {ok}},
        {"deposit status 2 goes on", Road::Sweep, deposit_account(2), {}, {}, {ok}},
        {"deposit already swept", Road::Sweep, deposit_account(1), "Sweep transaction already completed", {}, {}},
        {"deposit of 505 bytes", Road::Sweep, deposit_account(0, 505), deposit_decode, {}, {deposit_decode}},
        {"deposit with kind 2", Road::Sweep, deposit_account(0, 504, 2), deposit_decode, {}, {deposit_decode}},
        {"deposit status 4", Road::Sweep, deposit_account(4), deposit_decode, {}, {deposit_decode}},

        {"claim of a swap", Road::Claim, request_account(592, 1, 0, later), {}, {}, {ok}},
        {"claim of an expired swap already swapped", Road::Claim, request_account(592, 1, 1, kNow - 100), {}, {}, {ok}},
        {"claim of a withdrawal already claimed", Road::Claim, request_account(672, 2, 2, later), {}, {}, {ok}},
        {"claim of a swap of 591 bytes", Road::Claim, request_account(591, 1, 0, later), claim_swap,
         {{error, claim_swap}}, {claim_swap}},
        {"claim of a swap with status 4", Road::Claim, request_account(592, 1, 4, later), claim_swap,
         {{error, claim_swap}}, {claim_swap}},
        {"claim of a withdrawal of 673 bytes", Road::Claim, request_account(673, 2, 0, later), claim_withdrawal,
         {{error, claim_withdrawal}}, {claim_withdrawal}},
        {"claim of a deposit", Road::Claim, deposit_account(0), neither, {}, {neither}},
        {"claim of nothing", Road::Claim, {}, neither, {}, {neither}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        processor_test::Checkpoints checkpoints;
        processor_test::TestClock clock;
        // Two moments in the same second, so the expiry rule sees kNow at both while the span's
        // start time tells them apart.
        const std::int64_t call_start = kNow * 1000 + 100;
        const std::int64_t later_in_second = kNow * 1000 + 900;
        clock.set(call_start);
        TransactionExecutionRequest request;
        request.request_account_address = "RequestAccount1111111111111111111111111111";
        request.request_account_data = c.data;
        RoadContext road(request, intent_of(c.road), std::string(kJobSpan), checkpoints.sender(), clock.time_source());
        // Moved after the context is built and before the step runs. A span starting at 100 ms
        // past the second used the context's time; one at 900 ms read the clock again.
        clock.set(later_in_second);

        test_support::LogCapture logs;
        std::optional<std::int64_t> claimed_valid_till;
        auto ended = run(c.road, road, &claimed_valid_till);

        if (c.terminal) {
            // Both asserts guard the double dereference below: first that the road ended, then
            // that it ended with an outcome and not a retriable failure.
            ASSERT_TRUE(ended.has_value());
            ASSERT_TRUE(ended->has_value()) << "retriable: " << ended->error().message;
            EXPECT_EQ(**ended, quillon::processor::ExecutionOutcome::terminal(*c.terminal));
        } else {
            EXPECT_FALSE(ended.has_value());
            if (c.road == Road::Claim) {
                // Compared with the bytes at offset 176, so an expired claim must give back its
                // past time, such as kNow - 100, unchanged.
                EXPECT_EQ(claimed_valid_till, processor_test::read_valid_till(c.data));
            }
        }
        EXPECT_EQ(processor_test::warnings_and_errors(logs), c.logged);

        auto spans = checkpoints.spans();
        // Stops here on a mismatch, because the loop indexes c.spans by the position of each span.
        ASSERT_EQ(spans.size(), c.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const auto& span = spans[i];
            EXPECT_EQ(span.name, "Deserializing request account data");
            EXPECT_EQ(span.error, c.spans[i]);
            EXPECT_EQ(span.parent_span_id, std::string(kJobSpan));
            EXPECT_FALSE(span.is_trace_terminating);
            // Only the claim takes the step start time again for this step.
            EXPECT_EQ(span.started_at_ms, c.road == Road::Claim ? later_in_second : call_start);
            ASSERT_TRUE(span.attributes);
            EXPECT_EQ((*span.attributes)["request_account_address"], request.request_account_address);
            EXPECT_EQ((*span.attributes)["intent"],
                      common::shared_structs::checkpoint_event_struct::to_json_text(intent_of(c.road)));
            EXPECT_TRUE((*span.attributes)["halvora_tx_hash"].is_null());
            EXPECT_TRUE((*span.attributes)["external_chain_tx_hash"].is_null());
        }
    }
}

}  // namespace

namespace {

using quillon::processor::RequestStanding;

// A request is over once valid_till is equal to or below the current time, whatever its status.
// With valid_till at kNow and status 1 the standing is expired; one second later in valid_till,
// the same status gives done.
TEST(RequestStanding, ExpiryComesBeforeTheStatus) {
    struct Case {
        std::int64_t valid_till;
        std::uint8_t status;
        RequestStanding standing;
    };
    // The two int64 limits show that the times must be compared directly: subtracting kNow from
    // the minimum would overflow.
    const Case cases[] = {
        {kNow + 1, 0, RequestStanding::open},
        {kNow + 1, 3, RequestStanding::open},  // a status past claimed is no end
        {kNow + 1, 1, RequestStanding::done},
        {kNow + 1, 2, RequestStanding::claimed},
        {kNow, 0, RequestStanding::expired},  // valid till now is over
        {kNow - 1, 0, RequestStanding::expired},
        {kNow, 1, RequestStanding::expired},  // expired and done: the expiry is what counts
        {kNow - 5, 2, RequestStanding::expired},
        {std::numeric_limits<std::int64_t>::min(), 0, RequestStanding::expired},
        {std::numeric_limits<std::int64_t>::max(), 2, RequestStanding::claimed},
    };
    // Each row runs against both request types, since the rule must be the same for either. The
    // status is cast to int in the failure text because a uint8_t would print as a character.
    for (const auto& c : cases) {
        onchain::SwapRequest swap;
        swap.valid_till = c.valid_till;
        swap.status = c.status;
        onchain::WithdrawalRequest withdrawal;
        withdrawal.valid_till = c.valid_till;
        withdrawal.status = c.status;
        EXPECT_EQ(quillon::processor::request_standing(swap, kNow), c.standing)
            << "valid till " << c.valid_till << ", status " << int(c.status);
        EXPECT_EQ(quillon::processor::request_standing(withdrawal, kNow), c.standing)
            << "valid till " << c.valid_till << ", status " << int(c.status);
    }
}

}  // namespace
