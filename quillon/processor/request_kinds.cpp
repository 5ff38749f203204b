/*
 * Maps each request kind to the road that carries it out, its start line and its checkpoint event
 * names. process_message looks the row up once per request and calls the road through it. The
 * lookup is a plain index, so the compile-time checks on the table's size and order are what keep
 * it correct.
 */
#include "quillon/processor/request_kinds.hpp"

#include <array>
#include <cstddef>

#include "quillon/processor/roads.hpp"

namespace quillon::processor {

namespace {

using common::shared_structs::checkpoint_event_struct::EventName;
using Type = common::transaction_execution_struct::TransactionExecutionRequestType;

// In the order of the kinds' values, so that a kind's value is its row.
constexpr auto kRequestKinds = std::to_array<RequestKind>({
    {Type::Swap, run_swap_road, "Executing swap transaction", EventName::SwapRequested,
     EventName::ExecuteSwapOnExternalChain},
    {Type::Withdrawal, run_withdrawal_road, "Executing withdrawal transaction", EventName::WithdrawalRequested,
     EventName::ExecuteWithdrawalOnExternalChain},
    {Type::Claim, run_claim_road, "Executing claim transaction", EventName::ClaimRequested,
     EventName::ExecuteInvalidationOnExternalChain},
    {Type::Sweep, run_sweep_road, "Executing sweep transaction", EventName::SweepRequested,
     EventName::ExecuteSweepOnExternalChain},
});
static_assert(kRequestKinds.size() == common::transaction_execution_struct::kRequestKindCount,
              "a request kind has no row");

// Row 2, for example, must hold the kind whose value is 2; two swapped rows would send requests
// down the wrong road.
constexpr bool rows_in_value_order() {
    for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
        if (static_cast<std::size_t>(kRequestKinds[i].type) != i) return false;
    }
    return true;
}
static_assert(rows_in_value_order(), "the kinds' rows are not in the order of their values");

}  // namespace

// The index is not checked at run time, so the type must be one of the table's kinds. The
// reference stays valid for the whole program.
const RequestKind& request_kind(Type type) { return kRequestKinds[static_cast<std::size_t>(type)]; }

}  // namespace quillon::processor
