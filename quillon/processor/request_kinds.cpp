#include "quillon/processor/request_kinds.hpp"

#include <array>
#include <cstddef>

#include "quillon/processor/roads.hpp"

namespace quillon::processor {

namespace {

using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::shared_structs::checkpoint_event_struct::EventName;
using Type = common::transaction_execution_struct::TransactionExecutionRequestType;

// In the order of the kinds' values, so that a kind's value is its row.
constexpr std::array<RequestKind, 4> kRequestKinds{{
    {Type::Swap, run_swap_road, "Executing swap transaction", EventIntent::Swap, EventName::SwapRequested,
     EventName::ExecuteSwapOnExternalChain},
    {Type::Withdrawal, run_withdrawal_road, "Executing withdrawal transaction", EventIntent::Withdrawal,
     EventName::WithdrawalRequested, EventName::ExecuteWithdrawalOnExternalChain},
    {Type::Claim, run_claim_road, "Executing claim transaction", EventIntent::Claim, EventName::ClaimRequested,
     EventName::ExecuteInvalidationOnExternalChain},
    {Type::Sweep, run_sweep_road, "Executing sweep transaction", EventIntent::Sweep, EventName::SweepRequested,
     EventName::ExecuteSweepOnExternalChain},
}};

constexpr bool rows_in_value_order() {
    for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
        if (static_cast<std::size_t>(kRequestKinds[i].type) != i) return false;
    }
    return true;
}
static_assert(rows_in_value_order());

}  // namespace

const RequestKind& request_kind(Type type) {
    const auto row = static_cast<std::size_t>(type);
    return row < kRequestKinds.size() ? kRequestKinds[row] : kRequestKinds.front();
}

}  // namespace quillon::processor
