// The fake network's signature service: the signatures of request accounts and of merkle-root
// updates, as scripted by the test.

#include "fakes/fake_network_state.hpp"

namespace fakes {

using namespace detail;

// Answers GET requests on two routes with the replies the test stored in the network state, and
// everything else with an error status.
FakeReply FakeEndpoint::Impl::answer_signature_service(const Call& call) {
    const auto& request = call.request;
    const auto not_found = [] { return json_reply({{"error", "not found"}}, 404); };
    if (request.method != "GET") return json_reply({{"error", "method not allowed"}}, 405);
    if (call.route == "/intent-signature") {
        const auto pda = query_value(request.query, "request_pda");
        const auto type = query_value(request.query, "request_type");
        if (!pda || !type) return json_reply({{"error", "missing request_pda or request_type"}}, 400);
        // The key is the pair of account and type, so a reply stored under one type is not found
        // when the same account is asked for with another.
        auto it = network.signature_replies.find({*pda, *type});
        if (it == network.signature_replies.end()) return json_reply({{"error", "request not found"}}, 404);
        return json_reply(it->second);
    }
    if (call.route == "/merkle-root-update-signature") {
        // Until a merkle root is set, the route answers 404 like an unknown one.
        return network.merkle_root ? json_reply(*network.merkle_root) : not_found();
    }
    return not_found();
}

}  // namespace fakes
