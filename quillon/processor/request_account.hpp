#pragma once

// The first step of every road: the request account's raw data from the intake request, decoded
// by exact size, kind byte and status byte, with the expiry and status rules of the swap and
// withdrawal roads, the sweep's status rule and the claim's choice between the two request
// layouts. Reported as the "Deserializing request account data" step. Nothing here touches the
// network.

#include <cstdint>

#include "onchain/request_accounts.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "quillon/processor/road_context.hpp"

namespace quillon::processor {

// Where a swap or withdrawal request stands at a given time, by its expiry and status byte.
enum class RequestStanding : std::uint8_t {
    open,
    expired,  // valid-till at or before now; a request that has expired may also be done
    done,     // status 1: swapped or withdrawn
    claimed,  // status 2
};

// The expiry and status rules of the swap and withdrawal roads: expiry first, then the status.
// `now` is whole seconds since the Unix epoch.
RequestStanding request_standing(std::int64_t valid_till, std::uint8_t status, std::int64_t now);

template <class Account>
RequestStanding request_standing(const Account& account, std::int64_t now) {
    return request_standing(account.valid_till, account.status, now);
}

// Decode, success span, expiry (valid-till at or before now), then status 1 or 2. Every failure
// is terminal.
StepResult<onchain::SwapRequest> swap_request_account_step(const RoadContext& road);
StepResult<onchain::WithdrawalRequest> withdrawal_request_account_step(const RoadContext& road);

// Decode (failure reported without a log line), status 1 ends the road without a span, then the
// success span.
StepResult<onchain::BridgeDepositRequestAccount> deposit_request_account_step(const RoadContext& road);

// The claim's step: retakes the step start time, then decodes by the kind byte as a swap or a
// withdrawal request, neither expiry nor status checked. Gives the request's valid-till.
StepResult<std::int64_t> claim_request_account_step(RoadContext& road);

}  // namespace quillon::processor
