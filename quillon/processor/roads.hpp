#pragma once

// The four roads of process_message, one per request kind, each in a file of its own. A road
// starts after the call's INFO line, with the step start time taken at the start of the call;
// the sweep takes it again as its first act.

#include "quillon/processor/execution_outcome.hpp"
#include "quillon/processor/processing_inputs.hpp"
#include "quillon/processor/road_context.hpp"

namespace quillon::processor {

ProcessResult run_swap_road(RoadContext& road, const ProcessingInputs& inputs);
ProcessResult run_withdrawal_road(RoadContext& road, const ProcessingInputs& inputs);
ProcessResult run_claim_road(RoadContext& road, const ProcessingInputs& inputs);
ProcessResult run_sweep_road(RoadContext& road, const ProcessingInputs& inputs);

}  // namespace quillon::processor
