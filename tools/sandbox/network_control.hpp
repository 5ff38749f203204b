#pragma once

// Faults a script switches on and off in a running fake network process, as the fault matrix
// does in-process: the process serves a control endpoint on a loopback port of its own.
//
//   POST /fault?service=S&route=R&fault=F   S: signature, rpc, jito, aggregator, tip_floor (every
//                                           endpoint of the service); R: a JSON-RPC method or a
//                                           path, "*" for every route; F: status_500, status_429
//                                           (rate limited, with a Retry-After of 1 s), no_answer,
//                                           dropped, garbage, or none (the fake's own answer
//                                           again, after the run's latency)
//   GET /calls                              the calls each route received so far, as JSON
//   GET /runtime                            the transactions the real runtime executed so far
//
// A call held by no_answer stays unanswered after the fault is switched off, until its caller
// gives up, as a connection to a service that hung would.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_network.hpp"

namespace sandbox {

enum class NetworkFault { status_500, status_429, no_answer, dropped, garbage };

struct FaultSwitch {
    fakes::Service service = fakes::Service::signature;
    std::string route = "*";
    std::optional<NetworkFault> fault;  // none: switched off
};

// Reads a /fault query ("service=rpc&route=getLatestBlockhash&fault=status_500"); no decoding:
// every valid value is plain text.
platform::Result<FaultSwitch> parse_fault_switch(std::string_view query);

// What the endpoints do while the fault is on; off, their own answer after `latency`.
fakes::Act fault_act(std::optional<NetworkFault> fault, std::chrono::milliseconds latency);

// The endpoints of one service of the network.
using EndpointsOf = std::function<std::vector<fakes::FakeEndpoint*>(fakes::Service)>;

// The control endpoint of a fake network; stops when it goes.
class NetworkControl {
public:
    NetworkControl(fakes::FakeNetwork& network, EndpointsOf endpoints, std::chrono::milliseconds latency);
    std::string url() const { return server_->url(); }

private:
    std::unique_ptr<fakes::FakeHttpServer> server_;
};

}  // namespace sandbox
