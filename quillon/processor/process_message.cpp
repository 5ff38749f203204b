#include "quillon/processor/process_message.hpp"

#include <spdlog/spdlog.h>

#include "quillon/processor/road_context.hpp"
#include "quillon/processor/roads.hpp"

namespace quillon::processor {

namespace {

using Road = ProcessResult (*)(RoadContext&, const ProcessingInputs&);

Road road_of(TransactionExecutionRequestType type) {
    switch (type) {
        case TransactionExecutionRequestType::Swap: return run_swap_road;
        case TransactionExecutionRequestType::Withdrawal: return run_withdrawal_road;
        case TransactionExecutionRequestType::Claim: return run_claim_road;
        case TransactionExecutionRequestType::Sweep: return run_sweep_road;
    }
    return run_swap_road;  // unreachable: the intake reads only the four kinds
}

}  // namespace

std::string_view road_start_line(TransactionExecutionRequestType type) {
    switch (type) {
        case TransactionExecutionRequestType::Swap: return "Executing swap transaction";
        case TransactionExecutionRequestType::Withdrawal: return "Executing withdrawal transaction";
        case TransactionExecutionRequestType::Claim: return "Executing claim transaction";
        case TransactionExecutionRequestType::Sweep: return "Executing sweep transaction";
    }
    return {};
}

ProcessResult process_message(const TransactionExecutionRequest& request, const ProcessingInputs& inputs) {
    RoadContext road(request, event_intent(request.type), inputs.job_span_id, inputs.checkpoint_events_tx,
                     inputs.time);
    const Road run = road_of(request.type);
    spdlog::info("{}", road_start_line(request.type));
    return run(road, inputs);
}

}  // namespace quillon::processor
