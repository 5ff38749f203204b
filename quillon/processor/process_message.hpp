#pragma once

// Carries one intake request from start to end: selects the road of its kind, runs it step by
// step, reports every step as a checkpoint span and returns what decides the acknowledgement.
// Nothing survives a call; every failure inside it becomes a terminal outcome or a retriable
// failure, never the end of the task.

#include <string_view>

#include "common/transaction_execution_struct.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "quillon/processor/processing_inputs.hpp"

namespace quillon::processor {

using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;

// Success, terminal outcome, or a retriable failure (the error).
ProcessResult process_message(const TransactionExecutionRequest& request, const ProcessingInputs& inputs);

}  // namespace quillon::processor
