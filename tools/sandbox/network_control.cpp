/*
 * Serves a small HTTP endpoint through which a running fake network is told to misbehave or
 * recover. A POST query is parsed into a FaultSwitch, turned into an act, and set as the standing
 * act on each endpoint of the named service; a query that does not parse gets a 400 before any
 * endpoint is touched. The GET routes read the network's counters at the time of the call. The
 * handlers keep a reference to the network, so it must outlive the control object.
 */
#include "tools/sandbox/network_control.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace sandbox {

namespace {

using fakes::Act;
using fakes::FakeReply;
using fakes::Service;

std::optional<Service> service_named(std::string_view name) {
    static const std::map<std::string_view, Service> kServices = {{"signature", Service::signature},
                                                                  {"rpc", Service::rpc},
                                                                  {"jito", Service::jito},
                                                                  {"aggregator", Service::aggregator},
                                                                  {"tip_floor", Service::tip_floor}};
    const auto it = kServices.find(name);
    if (it == kServices.end()) return std::nullopt;
    return it->second;
}

// Two levels of optional keep two answers apart: the outer is none for an unknown name, the inner
// is none for "none", which switches the fault off.
std::optional<std::optional<NetworkFault>> fault_named(std::string_view name) {
    static const std::map<std::string_view, std::optional<NetworkFault>> kFaults = {
        {"none", std::nullopt},
        {"status_500", NetworkFault::status_500},
        {"status_429", NetworkFault::status_429},
        {"no_answer", NetworkFault::no_answer},
        {"dropped", NetworkFault::dropped},
        {"garbage", NetworkFault::garbage}};
    const auto it = kFaults.find(name);
    if (it == kFaults.end()) return std::nullopt;
    return it->second;
}

}  // namespace

platform::Result<FaultSwitch> parse_fault_switch(std::string_view query) {
    // Keys and values are views into the caller's query text, valid only as long as it is; the
    // route is therefore copied before it is returned.
    std::map<std::string_view, std::string_view> fields;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        // "service=rpc&fault=none" gives "service=rpc" first and leaves "fault=none"; with no '&'
        // left, the rest is the last pair and the query becomes empty, ending the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return platform::fail_internal("a field without a value");
        if (!fields.emplace(pair.substr(0, eq), pair.substr(eq + 1)).second) return platform::fail_internal("a field given twice");
    }
    // Without this check a misspelt "rout=..." would be ignored and the fault would hit every
    // route.
    for (const auto& [key, value] : fields) {
        if (key != "service" && key != "route" && key != "fault") return platform::fail_internal("an unknown field");
    }
    if (!fields.contains("service") || !fields.contains("fault")) return platform::fail_internal("service and fault are required");
    const auto service = service_named(fields["service"]);
    if (!service) return platform::fail_internal("an unknown service");
    const auto fault = fault_named(fields["fault"]);
    if (!fault) return platform::fail_internal("an unknown fault");
    // `*fault` removes only the outer optional, so a switch-off travels on as an empty fault.
    FaultSwitch out{*service, "*", *fault};
    if (fields.contains("route")) {
        // Leaving the route out means every route; giving it empty is an error.
        if (fields["route"].empty()) return platform::fail_internal("an empty route");
        out.route = std::string(fields["route"]);
    }
    return out;
}

Act fault_act(std::optional<NetworkFault> fault, std::chrono::milliseconds latency) {
    // Switching off restores the fake's answer with the run's latency, which a bare own answer
    // would lose. The faults below replace the answer and carry no added delay.
    if (!fault) return Act::own_answer().after(latency);
    switch (*fault) {
        case NetworkFault::status_500: return Act::status(500);
        case NetworkFault::status_429:
            return Act::reply(FakeReply::json(R"({"error":"rate limited"})", 429).with_header("Retry-After", "1"));
        case NetworkFault::no_answer: return Act::never_answer();
        case NetworkFault::dropped: return Act::drop_connection();
        case NetworkFault::garbage: return Act::garbage();
    }
    return Act::own_answer().after(latency);
}

NetworkControl::NetworkControl(fakes::FakeNetwork& network, EndpointsOf endpoints,
                               std::chrono::milliseconds latency)
    : server_(std::make_unique<fakes::FakeHttpServer>(4)) {
    server_->set_recording(false);
    // The handler owns the endpoint lookup, since it runs long after the constructor's argument is
    // gone.
    server_->handle("POST", "/fault", [endpoints = std::move(endpoints), latency](const fakes::RecordedRequest& request) {
        auto change = parse_fault_switch(request.query);
        if (!change) return FakeReply::text(400, change.error().message + "\n");
        for (auto* endpoint : endpoints(change->service)) endpoint->set_standing(change->route, fault_act(change->fault, latency));
        return FakeReply::text(200, "ok\n");
    });
    server_->handle("GET", "/calls", [&network](const fakes::RecordedRequest&) {
        return FakeReply::json(nlohmann::json(network.call_counts()).dump());
    });
    server_->handle("GET", "/runtime", [&network](const fakes::RecordedRequest&) {
        return FakeReply::text(200, std::to_string(network.runtime_executions()) + "\n");
    });
}

}  // namespace sandbox
