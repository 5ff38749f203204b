/*
 * Decodes the request account's bytes carried by the intake request and decides whether a road may
 * go on with it. The swap and withdrawal steps share one template, which takes the account layout
 * as a type and its texts as a rules table, then asks request_standing for the verdict. The
 * sweep's step checks its own status field, and the claim's picks a layout by the first byte and
 * hands back just the valid-till. Each failure here is terminal, since a later delivery would
 * bring the same bytes.
 */
#include "quillon/processor/request_account.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

#include "quillon/processor/road_text.hpp"

namespace quillon::processor {

namespace {

// What differs between the swap and the withdrawal request in the shared order of checks.
struct RequestRules {
    RoadText<std::string_view> decode_failure;     // {} the decode error's name
    // Both values have the same type, so swapping the arguments would compile and print the times
    // the wrong way round.
    RoadText<std::int64_t, std::int64_t> expired;  // {} valid-till, {} now
    std::string_view status_done;     // status 1
    std::string_view status_claimed;  // status 2
};

constexpr RequestRules kSwapRules{
    "Failed to deserialize swap request account data due to: {}",
    "Swap request has expired. [Valid till: {}]-[Current time: {}]",
    "Swap request has already been swapped",
    "Swap request has already been claimed",
};

constexpr RequestRules kWithdrawalRules{
    "Failed to deserialize withdrawal request account data due to: {}",
    "Withdrawal request has expired. [Valid till: {}]-[Current time: {}]",
    "Withdrawal request has already been withdrawn",
    "Withdrawal request has already been claimed",
};

// The swap and withdrawal status is compared with both values; the deposit's sweep_status is
// compared with this one alone.
constexpr std::uint8_t kStatusDone = 1;
constexpr std::uint8_t kStatusClaimed = 2;

// Account needs a static decode plus valid_till and status fields, which the request_standing
// overload for accounts reads.
template <class Account>
StepResult<Account> request_account_step(const RoadContext& road, const RequestRules& rules) {
    auto account = Account::decode(road.request().request_account_data);
    if (!account) {
        return road.fail_terminal(ReportedStep::RequestAccount,
                                  format_road_text(rules.decode_failure, account.error().message));
    }
    // Reported before the expiry and status checks, because the span covers the decoding alone: an
    // expired or already settled request still shows this step as a success.
    road.report_success(ReportedStep::RequestAccount);

    // Read once, so the time in the expiry message is the one the verdict was based on.
    const std::int64_t now = road.now_seconds();
    switch (request_standing(*account, now)) {
        case RequestStanding::open: break;
        case RequestStanding::expired: {
            auto message = format_road_text(rules.expired, account->valid_till, now);
            spdlog::warn("{}", message);
            return end_terminal(std::move(message));
        }
        case RequestStanding::done: return end_terminal(std::string(rules.status_done));
        case RequestStanding::claimed: return end_terminal(std::string(rules.status_claimed));
    }
    return std::move(*account);
}

// Hands on the valid-till without asking request_standing, so an expired or settled request passes
// through here; the claim road puts the value into its invalidation transaction.
template <class Account>
StepResult<std::int64_t> claimed_request(const RoadContext& road, RoadText<std::string_view> decode_failure) {
    auto account = Account::decode(road.request().request_account_data);
    if (!account) {
        return road.fail_terminal(ReportedStep::RequestAccount,
                                  format_road_text(decode_failure, account.error().message));
    }
    road.report_success(ReportedStep::RequestAccount);
    return account->valid_till;
}

}  // namespace

// With now at 1000, a valid-till of 1000 is expired even at status 1, while 1001 goes on to the
// status checks. A status other than 1 or 2 counts as open.
RequestStanding request_standing(std::int64_t valid_till, std::uint8_t status, std::int64_t now) {
    // The expiry is what a request that has expired ends with, whatever its status.
    if (valid_till <= now) return RequestStanding::expired;
    if (status == kStatusDone) return RequestStanding::done;
    if (status == kStatusClaimed) return RequestStanding::claimed;
    return RequestStanding::open;
}

StepResult<onchain::SwapRequest> swap_request_account_step(const RoadContext& road) {
    return request_account_step<onchain::SwapRequest>(road, kSwapRules);
}

StepResult<onchain::WithdrawalRequest> withdrawal_request_account_step(const RoadContext& road) {
    return request_account_step<onchain::WithdrawalRequest>(road, kWithdrawalRules);
}

StepResult<onchain::BridgeDepositRequestAccount> deposit_request_account_step(const RoadContext& road) {
    auto account = onchain::BridgeDepositRequestAccount::decode(road.request().request_account_data);
    if (!account) {
        auto message = fmt::format("Failed to deserialize deposit request account data due to: {}",
                                   account.error().message);
        road.report_failure(ReportedStep::RequestAccount, message);
        return end_terminal(std::move(message));
    }
    // Checked before the success report, so a sweep that is already completed leaves no span for
    // this step.
    if (account->sweep_status == kStatusDone) return end_terminal("Sweep transaction already completed");
    road.report_success(ReportedStep::RequestAccount);
    return *account;
}

StepResult<std::int64_t> claim_request_account_step(RoadContext& road) {
    road.retake_start_time();
    const auto& data = road.request().request_account_data;
    // Empty data gets -1 instead of a read of data[0], and so ends in the discriminator failure
    // below.
    const int kind = data.empty() ? -1 : data[0];
    if (kind == onchain::SwapRequest::kKind) {
        return claimed_request<onchain::SwapRequest>(
            road, "AMQP payload's request_account_data failed to deserialise into a SwapRequest: {}");
    }
    if (kind == onchain::WithdrawalRequest::kKind) {
        return claimed_request<onchain::WithdrawalRequest>(
            road, "AMQP payload's request_account_data failed to deserialise into a WithdrawalRequest: {}");
    }
    std::string message = "Account discriminator is neither a SwapRequest nor a WithdrawalRequest";
    road.report_failure(ReportedStep::RequestAccount, message);
    return end_terminal(std::move(message));
}

}  // namespace quillon::processor
