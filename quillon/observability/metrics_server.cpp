#include "quillon/observability/metrics_server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <utility>

namespace quillon::observability {

namespace {

// Threads answering at once: a scraper and the supervisor's probes, with room for one more.
constexpr std::size_t kThreads = 3;
// A request to this listener is a request line and a few headers: a body is never needed.
constexpr std::size_t kLargestBody = 1024;
constexpr time_t kReadLimitSeconds = 5;
constexpr time_t kKeepAliveSeconds = 2;

Answer lines_answer(const std::vector<std::string>& lines, std::string_view all_well) {
    if (lines.empty()) return Answer{200, std::string(all_well) + "\n"};
    std::string body;
    for (const auto& line : lines) body += line + "\n";
    return Answer{503, std::move(body)};
}

}  // namespace

platform::Result<ListenAddress> parse_listen_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (text.empty()) return platform::fail("is empty", platform::ErrorCode::invalid_request);
    if (colon == std::string_view::npos) {
        return platform::fail("has no port: expected host:port", platform::ErrorCode::invalid_request);
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host.empty()) return platform::fail("has no host: expected host:port", platform::ErrorCode::invalid_request);
    for (char c : host) {
        const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
        if (!allowed) return platform::fail("has a host that is no name or address", platform::ErrorCode::invalid_request);
    }
    if (!bracketed && host.find(':') != std::string_view::npos) {
        return platform::fail("has an IPv6 host without brackets: expected [address]:port",
                              platform::ErrorCode::invalid_request);
    }
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
        return platform::fail("has no port from 1 to 65535", platform::ErrorCode::invalid_request);
    }
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

Answer answer(std::string_view method, std::string_view path, const ServiceSignals& signals,
              const platform::metrics::Registry& registry) {
    if (method != "GET") return Answer{404, "not found\n"};
    if (path == "/metrics") {
        return Answer{200, registry.exposition(), std::string(platform::metrics::kExpositionContentType)};
    }
    if (path == "/healthz") {
        std::vector<std::string> lines;
        for (const auto& loop : signals.ended_loops()) lines.push_back(loop + " ended");
        return lines_answer(lines, "alive");
    }
    if (path == "/readyz") return lines_answer(unmet_conditions(signals.readiness_facts()), "ready");
    return Answer{404, "not found\n"};
}

struct MetricsServer::Impl {
    httplib::Server server;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

platform::Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const ListenAddress& address,
                                                                      std::shared_ptr<const ServiceSignals> signals,
                                                                      const platform::metrics::Registry& registry) {
    auto impl = std::make_unique<Impl>();
    auto& server = impl->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server.set_payload_max_length(kLargestBody);
    server.set_read_timeout(kReadLimitSeconds, 0);
    server.set_write_timeout(kReadLimitSeconds, 0);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // The library's default also sets SO_REUSEPORT, which would let a second instance given the
    // same address share the port silently; a port in use must fail the start instead.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Every request is answered here, before httplib's routing: one table of paths.
    server.set_pre_routing_handler([signals, &registry](const httplib::Request& request, httplib::Response& response) {
        const Answer reply = answer(request.method, request.path, *signals, registry);
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
    });
    // Port 0 (never from the settings, which refuse it) takes a free port: the tests' listeners.
    const int port = address.port == 0 ? server.bind_to_any_port(address.host)
                                       : (server.bind_to_port(address.host, address.port) ? address.port : -1);
    if (port <= 0) {
        return platform::fail(fmt::format("cannot listen on port {} of the host given", address.port),
                              platform::ErrorCode::unavailable);
    }
    std::unique_ptr<MetricsServer> started(new MetricsServer(std::move(impl), static_cast<std::uint16_t>(port)));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    started->listener_ = std::thread([server = &started->impl_->server, ended] {
        server->listen_after_bind();
        ended->store(true);
    });
    // A stop asked for before the loop runs would be lost, and the destructor would wait forever:
    // the start returns once the loop runs (or has already ended).
    while (!started->impl_->server.is_running() && !ended->load()) std::this_thread::yield();
    return started;
}

MetricsServer::~MetricsServer() {
    impl_->server.stop();
    if (listener_.joinable()) listener_.join();
}

}  // namespace quillon::observability
