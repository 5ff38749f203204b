// The fake network's tip-floor worker: the percentiles of landed tips around the network's floor.

#include "fakes/fake_network_state.hpp"

namespace fakes {

using namespace detail;

FakeReply FakeEndpoint::Impl::answer_tip_floor(const Call& call) {
    if (call.route == "/jito-floor" && call.request.method == "GET") return json_reply(tip_floor_reply(network.tip_floor));
    return json_reply({{"error", "not found"}}, 404);
}

}  // namespace fakes
