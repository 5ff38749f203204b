#pragma once

// The one table of the request kinds: for each, the road that carries it out, the INFO line the
// road starts with and the names of its trace's two outer spans. A kind's spans carry the kind
// itself as their intent.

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
    // The trace's root span and the delivery's job span under it.
    common::shared_structs::checkpoint_event_struct::EventName requested;
    common::shared_structs::checkpoint_event_struct::EventName job;
};

// The row of `type`: every kind has one (the intake reads only the named kinds).
const RequestKind& request_kind(common::transaction_execution_struct::TransactionExecutionRequestType type);

}  // namespace quillon::processor
