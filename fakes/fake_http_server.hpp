#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace fakes {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target: path and query exactly as sent, nothing decoded
    std::string path;    // raw target before '?'
    std::string query;   // raw target after '?' ("" when there is none)
    HttpHeaders headers;  // as sent, ordered by name (case-insensitively), not by arrival
    std::string body;
    std::chrono::steady_clock::time_point arrived;
    int remote_port = 0;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// What the fake does with one request.
struct FakeReply {
    enum class Action { answer, never_answer, drop_connection };

    Action action = Action::answer;
    int status = 200;
    std::string body;
    HttpHeaders headers;                 // "Content-Type" defaults to application/json
    std::chrono::milliseconds delay{0};  // waited before acting (cut short when the fake stops)

    static FakeReply json(std::string body, int status = 200);
    static FakeReply text(int status, std::string body);
    // Holds the request open without a reply until the fake stops.
    static FakeReply never_answer();
    // Closes the connection without sending any byte of a reply.
    static FakeReply drop_connection();

    FakeReply&& after(std::chrono::milliseconds wait) &&;
    FakeReply&& with_header(std::string name, std::string value) &&;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// In-process HTTP server on 127.0.0.1 (a free port) for client tests. It records every request
// and answers per route (method + raw path, "*" matches any): first from the route's script in
// order, then from the route's handler, then from the route's default, then from the fallback
// (404 with an empty body unless set). Every member is safe to call from any thread. Stops (and
// releases requests held open) on destruction.
class FakeHttpServer {
public:
    // `workers`: connections served at once. A worker stays with its connection while the client
    // keeps it alive, so a client holding many idle connections needs as many workers.
    explicit FakeHttpServer(std::size_t workers = kDefaultWorkers);
    ~FakeHttpServer();

    static constexpr std::size_t kDefaultWorkers = 64;
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT"
    int port() const { return port_; }

    // Appends replies to the route's script; each is used once.
    FakeHttpServer& script(std::string method, std::string path, std::vector<FakeReply> replies);
    FakeHttpServer& script(std::string method, std::string path, FakeReply reply);
    // The route's reply once its script has run out (and it has no handler).
    FakeHttpServer& set_default(std::string method, std::string path, FakeReply reply);
    // Dynamic replies for the route once its script has run out.
    FakeHttpServer& handle(std::string method, std::string path, FakeHandler handler);
    // The reply for requests that match no route.
    FakeHttpServer& set_fallback(FakeReply reply);

    // Off: requests are answered but not kept (a long load run would otherwise hold every one
    // of them); requests() and wait_for_requests() then see nothing.
    void set_recording(bool on);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t request_count() const;
    // Waits until at least `count` requests arrived; false when `timeout` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Ends every request held open so far (a never_answer reply) by dropping its connection, as a
    // service that restarts would; later requests are held again. A test that turns a silence
    // off thus does not wait out the client's own time-out a second time.
    void release_held();

    // Stops answering, releases held requests and joins the server thread. Idempotent.
    void stop();

    // How often a delayed or held reply woke before its time was due without being stopped or
    // released: a wait woken by every arriving request costs the fake a core under load and
    // inflates what a load run measures, so tests keep this near zero.
    std::uint64_t needless_wakeups() const;

private:
    struct Route {
        std::deque<FakeReply> script;
        FakeHandler handler;
        std::optional<FakeReply> fallback;
    };
    using RouteKey = std::pair<std::string, std::string>;

    FakeReply choose_reply(const RecordedRequest& request);
    // Waits `delay` or until the fake stops; true when it stopped.
    bool wait_or_stop(std::chrono::milliseconds delay);
    // Waits until the fake stops or release_held() is called after `releases` calls of it.
    void hold(std::uint64_t releases);
    // `releases`: release_held() calls made when the request arrived.
    void serve(const RecordedRequest& request, const FakeReply& reply, std::uint64_t releases,
               httplib::Response& response);
    void shut_down_connections(int remote_port) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;  // a request arrived (wait_for_requests)
    // Stop or release_held(): the only events a delayed or held reply waits for besides its time.
    std::condition_variable stopped_or_released_;
    std::uint64_t needless_wakeups_ = 0;
    bool stopping_ = false;
    std::uint64_t releases_ = 0;  // release_held() calls so far
    bool recording_ = true;
    std::vector<RecordedRequest> requests_;
    std::map<RouteKey, Route> routes_;
    FakeReply fallback_ = FakeReply::text(404, "");
};

// A loopback port nothing listens on (bound once, then released): connecting to it is refused.
int closed_port();

}  // namespace fakes
