#pragma once

// The one table of the four request kinds: for each, the road that carries it out, the INFO line
// the road starts with, the intent its spans carry and the names of its trace's two outer spans.

#include <string_view>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/transaction_execution_struct.hpp"
#include "quillon/processor/execution_outcome.hpp"

namespace quillon::processor {

class RoadContext;
struct ProcessingInputs;

struct RequestKind {
    common::transaction_execution_struct::TransactionExecutionRequestType type;
    ProcessResult (*road)(RoadContext&, const ProcessingInputs&);
    std::string_view start_line;
    common::shared_structs::checkpoint_event_struct::EventIntent intent;
    // The trace's root span and the delivery's job span under it.
    common::shared_structs::checkpoint_event_struct::EventName requested;
    common::shared_structs::checkpoint_event_struct::EventName job;
};

// The row of `type`. The intake reads only the four kinds; any other value gets the swap's row.
const RequestKind& request_kind(common::transaction_execution_struct::TransactionExecutionRequestType type);

}  // namespace quillon::processor
