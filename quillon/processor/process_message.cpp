#include "quillon/processor/process_message.hpp"

#include <spdlog/spdlog.h>

#include "quillon/processor/carried_out.hpp"
#include "quillon/processor/road_context.hpp"
#include "quillon/processor/request_kinds.hpp"

namespace quillon::processor {

ProcessResult process_message(const TransactionExecutionRequest& request, const ProcessingInputs& inputs) {
    const auto& kind = request_kind(request.type);
    RoadContext road(request, request.type, inputs.job_span_id, inputs.checkpoint_events_tx, inputs.time);
    spdlog::info("{}", kind.start_line);
    // Earlier deliveries announced these signatures: when one of them landed, the request is done
    // and one status read saves a whole execution.
    if (inputs.announced_signatures && !inputs.announced_signatures->empty()) {
        if (auto landed = landed_announced_signature(*inputs.rpc.rpc_client(), *inputs.announced_signatures)) {
            spdlog::info("{}", format_road_text(kAnnouncedLandedLine, *landed));
            return settle_carried_out(road, inputs, std::move(landed));
        }
    }
    return kind.road(road, inputs);
}

}  // namespace quillon::processor
