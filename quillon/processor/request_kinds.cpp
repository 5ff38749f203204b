#include "quillon/processor/request_kinds.hpp"

#include <cstddef>
#include <utility>

#include "platform/enum_table.hpp"
#include "quillon/processor/roads.hpp"

namespace quillon::processor {

namespace {

using common::shared_structs::checkpoint_event_struct::EventName;
using Type = common::transaction_execution_struct::TransactionExecutionRequestType;

constexpr RequestKind kind_row(Type type) {
    switch (type) {
        case Type::Swap:
            return {run_swap_road, "Executing swap transaction", EventName::SwapRequested,
                    EventName::ExecuteSwapOnExternalChain};
        case Type::Withdrawal:
            return {run_withdrawal_road, "Executing withdrawal transaction", EventName::WithdrawalRequested,
                    EventName::ExecuteWithdrawalOnExternalChain};
        case Type::Claim:
            return {run_claim_road, "Executing claim transaction", EventName::ClaimRequested,
                    EventName::ExecuteInvalidationOnExternalChain};
        case Type::Sweep:
            return {run_sweep_road, "Executing sweep transaction", EventName::SweepRequested,
                    EventName::ExecuteSweepOnExternalChain};
    }
    std::unreachable();
}

constexpr auto kRequestKinds =
    platform::enum_table<Type, common::transaction_execution_struct::kRequestKindCount>(kind_row);

}  // namespace

const RequestKind& request_kind(Type type) { return kRequestKinds[static_cast<std::size_t>(type)]; }

}  // namespace quillon::processor
