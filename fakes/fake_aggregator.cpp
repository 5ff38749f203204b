// The fake network's swap aggregator: a quote and the swap's instructions, as scripted by the
// test; without them, no route.

#include "fakes/fake_network_state.hpp"

namespace fakes {

using namespace detail;

FakeReply FakeEndpoint::Impl::answer_aggregator(const Call& call) {
    const auto& request = call.request;
    const auto no_route = json_reply({{"error", "Could not find any route"}, {"errorCode", "COULD_NOT_FIND_ANY_ROUTE"}}, 400);
    if (call.route == "/quote" && request.method == "GET") return network.quote ? json_reply(*network.quote) : no_route;
    if (call.route == "/swap-instructions" && request.method == "POST") {
        return network.swap_instructions ? json_reply(*network.swap_instructions) : no_route;
    }
    return json_reply({{"error", "not found"}}, 404);
}

}  // namespace fakes
