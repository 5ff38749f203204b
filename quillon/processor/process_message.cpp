#include "quillon/processor/process_message.hpp"

#include <spdlog/spdlog.h>

#include "quillon/processor/road_context.hpp"
#include "quillon/processor/request_kinds.hpp"

namespace quillon::processor {

std::string_view road_start_line(TransactionExecutionRequestType type) { return request_kind(type).start_line; }

ProcessResult process_message(const TransactionExecutionRequest& request, const ProcessingInputs& inputs) {
    const auto& kind = request_kind(request.type);
    RoadContext road(request, kind.intent, inputs.job_span_id, inputs.checkpoint_events_tx, inputs.time);
    spdlog::info("{}", kind.start_line);
    return kind.road(road, inputs);
}

}  // namespace quillon::processor
