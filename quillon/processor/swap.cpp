#include "quillon/processor/roads.hpp"

namespace quillon::processor {

// Not carried out by this service yet: the request goes back to the queue, whole, until it is.
ProcessResult run_swap_road(RoadContext&, const ProcessingInputs&) {
    return std::unexpected(platform::Error("Swap requests are not processed yet"));
}

}  // namespace quillon::processor
