#pragma once

// The one listening socket an operator opens with METRICS_ADDRESS: GET /metrics (the registry in the
// Prometheus text format), GET /healthz (the service's loops are alive) and GET /readyz (the
// instance can do its work); anything else is 404. A few threads of its own serve it, requests are
// read within a size and a time limit, and nothing it does waits on the service: it only reads
// atomics and the registry.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"
#include "platform/metrics.hpp"
#include "quillon/observability/service_signals.hpp"

namespace quillon::observability {

struct ListenAddress {
    std::string host;  // a name or an IPv4 address; an IPv6 address without its brackets
    std::uint16_t port = 0;
};

// "host:port" or "[v6]:port", with a port from 1 to 65535. The error text never quotes the value.
platform::Result<ListenAddress> parse_listen_address(std::string_view text);

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
};

// What the listener answers to `method` `path`.
Answer answer(std::string_view method, std::string_view path, const ServiceSignals& signals,
              const platform::metrics::Registry& registry);

class MetricsServer {
public:
    // Binds `address` and starts serving; fails with the reason when the address cannot be bound.
    static platform::Result<std::unique_ptr<MetricsServer>> start(const ListenAddress& address,
                                                                  std::shared_ptr<const ServiceSignals> signals,
                                                                  const platform::metrics::Registry& registry);
    // Stops listening and waits for the requests being answered.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    struct Impl;
    explicit MetricsServer(std::unique_ptr<Impl> impl, std::uint16_t port);

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
    std::thread listener_;
};

}  // namespace quillon::observability
