// Switching faults of a running fake network from outside, as the outage run does.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/http.hpp"
#include "tools/sandbox/network_control.hpp"

namespace {

using namespace std::chrono_literals;
using sandbox::FaultSwitch;
using sandbox::NetworkFault;
using sandbox::parse_fault_switch;
using fakes::Service;

// Each query is parsed and compared with the switch it should give, or with no value where the
// parser must refuse it. Nothing here needs a running network.
TEST(NetworkControl, ReadsAFaultSwitch) {
    struct Case {
        std::string query;
        std::optional<FaultSwitch> read;  // none: refused
    };
    // Keys may come in either order, and a missing route reads as "*", the same as writing route=*
    // out. "fault=none" is an accepted switch whose fault is empty, which differs from a refused
    // query, where the whole result is empty. Refused are a missing service or fault, an unknown
    // service, fault or key, a repeated key, an empty route, a key without "=", and the empty
    // query.
    const std::vector<Case> cases = {
        {"service=signature&fault=status_500", FaultSwitch{Service::signature, "*", NetworkFault::status_500}},
        {"service=rpc&route=getLatestBlockhash&fault=no_answer",
         FaultSwitch{Service::rpc, "getLatestBlockhash", NetworkFault::no_answer}},
        {"fault=dropped&service=jito&route=*", FaultSwitch{Service::jito, "*", NetworkFault::dropped}},
        {"service=tip_floor&fault=garbage", FaultSwitch{Service::tip_floor, "*", NetworkFault::garbage}},
        {"service=jito&route=sendBundle&fault=status_429", FaultSwitch{Service::jito, "sendBundle", NetworkFault::status_429}},
        {"service=aggregator&route=/quote&fault=none", FaultSwitch{Service::aggregator, "/quote", std::nullopt}},
        {"service=signature", std::nullopt},
        {"fault=status_500", std::nullopt},
        {"service=mempool&fault=status_500", std::nullopt},
        {"service=rpc&fault=status_503", std::nullopt},
        {"service=rpc&fault=none&fault=status_500", std::nullopt},
        {"service=rpc&fault=none&colour=red", std::nullopt},
        {"service=rpc&route=&fault=none", std::nullopt},
        {"service&fault=none", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = parse_fault_switch(c.query);
        // Both sides must agree on being refused before either is dereferenced; after this check a
        // parsed result implies that c.read holds a value too.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.query;
        if (!read) continue;
        EXPECT_EQ(read->service, c.read->service) << c.query;
        EXPECT_EQ(read->route, c.read->route) << c.query;
        EXPECT_EQ(read->fault, c.read->fault) << c.query;
    }
}

// One route of every endpoint of a service fails while the switch is on; other routes and
// services answer as before, and the counts of calls show what reached the network.
TEST(NetworkControl, SwitchesARouteOfEveryEndpointOfAServiceOnAndOff) {
    fakes::FakeNetwork network(fakes::FakeNetworkOptions{.rpc_endpoints = 2});
    // Only rpc has two endpoints here; every other service maps to the signature endpoint, which
    // is enough because the switches below name rpc alone.
    const sandbox::EndpointsOf endpoints = [&](Service service) {
        if (service == Service::rpc) return std::vector<fakes::FakeEndpoint*>{&network.rpc(0), &network.rpc(1)};
        return std::vector<fakes::FakeEndpoint*>{&network.signature_service()};
    };
    sandbox::NetworkControl control(network, endpoints, 0ms);
    const platform::HttpClient http;
    // Posts a JSON-RPC call straight to one node and returns the HTTP status. A missing reply is
    // recorded as a failure and returned as 0, so the test carries on and the caller's comparison
    // fails as well.
    const auto call = [&](std::size_t node, const std::string& method) {
        const auto body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", nlohmann::json::array()}};
        auto reply = http.post_json(network.rpc(node).url(), body.dump(), 5s);
        EXPECT_TRUE(reply) << method;
        return reply ? reply->status : 0L;
    };
    // The switch travels in the URL's query string, in the form parse_fault_switch reads, and the
    // POST has no body. The status tells whether it was taken: 200 for accepted, 400 for refused.
    const auto switch_fault = [&](const std::string& query) {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = control.url() + "/fault?" + query;
        request.timeout = 5s;
        auto reply = http.send(request);
        EXPECT_TRUE(reply);
        return reply ? reply->status : 0L;
    };

    EXPECT_EQ(switch_fault("service=rpc&route=getLatestBlockhash&fault=status_500"), 200);
    // Both nodes must fail after a single switch, while getSlot on node 0 still answers 200.
    EXPECT_EQ(call(0, "getLatestBlockhash"), 500);
    EXPECT_EQ(call(1, "getLatestBlockhash"), 500);
    EXPECT_EQ(call(0, "getSlot"), 200);
    EXPECT_EQ(switch_fault("service=rpc&route=getLatestBlockhash&fault=none"), 200);
    EXPECT_EQ(call(0, "getLatestBlockhash"), 200);
    EXPECT_EQ(switch_fault("service=rpc&route=getSlot&fault=status_429"), 200);
    EXPECT_EQ(call(1, "getSlot"), 429);
    EXPECT_EQ(switch_fault("service=rpc&route=getSlot&fault=none"), 200);
    EXPECT_EQ(switch_fault("service=rpc&fault=sideways"), 400);
    EXPECT_EQ(call(1, "getLatestBlockhash"), 200) << "a refused switch changes nothing";

    auto counts = http.get(control.url() + "/calls", 5s);
    ASSERT_TRUE(counts);
    const auto json = nlohmann::json::parse(counts->body);
    // Failed calls count too: getLatestBlockhash was called on nodes 0 and 1 under status_500,
    // then once more on each, which makes 4. getSlot has one 200 and one 429, so 2. The default of
    // 0 turns a missing key into a failed comparison instead of an exception.
    EXPECT_EQ(json.value("rpc getLatestBlockhash", 0), 4);
    EXPECT_EQ(json.value("rpc getSlot", 0), 2);
}

}  // namespace
