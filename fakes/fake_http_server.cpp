#include "fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The server library adds these pseudo-headers to every request; they were not sent.
bool is_synthetic_header(std::string_view name) {
    return iequals(name, "REMOTE_ADDR") || iequals(name, "REMOTE_PORT") || iequals(name, "LOCAL_ADDR") ||
           iequals(name, "LOCAL_PORT");
}

RecordedRequest record(const httplib::Request& req) {
    RecordedRequest request;
    request.arrived = Clock::now();
    request.method = req.method;
    request.target = req.target;
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
        if (!is_synthetic_header(name)) request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    request.remote_port = req.remote_port;
    return request;
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The address (as text) and port of one end of a connected socket.
void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = address.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    ip = inet_ntop(address.ss_family, raw, text, sizeof text) != nullptr ? text : "";
    port = port_of(address);
}

// One accepted connection as the server library reads and writes it. Reads go through a buffer
// (the library reads a request's head a byte at a time) and every wait is the socket's own
// blocking call under its time-out: no poll before each read or write. Writes are gathered and
// sent when the reply is complete, before the next read, or past 64 KB: the library writes a
// reply's head and body apart, and two segments woke the client twice per exchange, where a
// server answering a small request sends it in one.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(int fd) : fd_(fd) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) address_of(address, peer_ip_, peer_port_);
        size = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) address_of(address, local_ip_, local_port_);
    }

    bool is_readable() const override { return true; }  // a read waits itself, up to the time-out
    bool is_writable() const override { return true; }  // a write fails itself on a closed peer

    ssize_t read(char* out, std::size_t size) override {
        if (!flush()) return -1;
        if (begin_ == end_) {
            const ssize_t got = retrying([&] { return ::recv(fd_, buffer_.data(), buffer_.size(), 0); });
            if (got <= 0) return got;
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t count = std::min(size, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, std::size_t size) override {
        pending_.append(data, size);
        if (pending_.size() >= kMaxPending && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    // Sends what was written so far; false when the connection failed.
    bool flush() {
        std::size_t sent = 0;
        while (sent < pending_.size()) {
            const ssize_t count = retrying(
                [&] { return ::send(fd_, pending_.data() + sent, pending_.size() - sent, MSG_NOSIGNAL); });
            if (count <= 0) {
                pending_.clear();
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        pending_.clear();
        return true;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_ip_;
        port = peer_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = local_ip_;
        port = local_port_;
    }
    int socket() const override { return fd_; }

private:
    template <class Call>
    static ssize_t retrying(Call call) {
        ssize_t result = 0;
        do {
            result = call();
        } while (result < 0 && errno == EINTR);
        return result;
    }

    static constexpr std::size_t kMaxPending = 64 * 1024;

    int fd_;
    std::string pending_;
    std::array<char, 16 * 1024> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string peer_ip_;
    std::string local_ip_;
    int peer_port_ = 0;
    int local_port_ = 0;
};

void set_time_out(int fd, int option, std::chrono::seconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count());
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// The server library, with kept-alive connections waited on as a real server waits on them. The
// library's own connection loop polls every idle connection every few milliseconds, so each idle
// connection of a client's pool cost the fake hundreds of system calls a second: a core's worth
// during a burst, taken from the service being measured. Here a connection's worker sleeps in
// its read until the next request, the keep-alive time-out or the fake's stop (which shuts the
// connection down).
class LoopbackServer final : public httplib::Server {
public:
    // The library listens with a backlog of 5; a burst of concurrent connects overflows it and
    // the dropped SYNs are retried only after a second. This widens the backlog.
    void widen_backlog() const { ::listen(svr_sock_, SOMAXCONN); }

protected:
    bool process_and_close_socket(int fd) override {
        // The next request may take as long as the keep-alive allows; a request's own bytes as
        // long as the read time-out does: one time-out, the longer, serves both.
        set_time_out(fd, SO_RCVTIMEO, std::chrono::seconds(std::max(keep_alive_timeout_sec_, read_timeout_sec_)));
        set_time_out(fd, SO_SNDTIMEO, std::chrono::seconds(write_timeout_sec_));
        ConnectionStream stream(fd);
        bool served = false;
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (!stream.flush()) served = false;
            if (!served || closed) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return served;
    }
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

FakeReply FakeReply::json(std::string body, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
}

FakeReply FakeReply::text(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", "text/plain");
    return reply;
}

FakeReply FakeReply::never_answer() {
    FakeReply reply;
    reply.action = Action::never_answer;
    return reply;
}

FakeReply FakeReply::drop_connection() {
    FakeReply reply;
    reply.action = Action::drop_connection;
    return reply;
}

FakeReply&& FakeReply::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

FakeReply&& FakeReply::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

FakeHttpServer::FakeHttpServer(std::size_t workers) : server_(std::make_unique<LoopbackServer>()) {
    // A client that gives up (time-out, cancellation) closes its end while a reply is being
    // written; the write must fail, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);

    // Enough workers that held or delayed requests never queue behind each other.
    server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);  // replies go out in several writes; no Nagle delay between them
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest request = record(req);
        std::uint64_t releases = 0;  // a release from now on ends this request if it is held
        {
            std::lock_guard lock(mutex_);
            if (recording_) requests_.push_back(request);
            releases = releases_;
        }
        arrived_.notify_all();
        serve(request, choose_reply(request), releases, res);
    };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    server_->Put(".*", dispatch);
    server_->Patch(".*", dispatch);
    server_->Delete(".*", dispatch);
    server_->Options(".*", dispatch);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind a port");
    static_cast<LoopbackServer&>(*server_).widen_backlog();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (Clock::now() > give_up) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

FakeHttpServer& FakeHttpServer::script(std::string method, std::string path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    auto& route = routes_[{std::move(method), std::move(path)}];
    for (auto& reply : replies) route.script.push_back(std::move(reply));
    return *this;
}

FakeHttpServer& FakeHttpServer::script(std::string method, std::string path, FakeReply reply) {
    std::vector<FakeReply> replies;
    replies.push_back(std::move(reply));
    return script(std::move(method), std::move(path), std::move(replies));
}

FakeHttpServer& FakeHttpServer::set_default(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}].fallback = std::move(reply);
    return *this;
}

FakeHttpServer& FakeHttpServer::handle(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}].handler = std::move(handler);
    return *this;
}

FakeHttpServer& FakeHttpServer::set_fallback(FakeReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
    return *this;
}

void FakeHttpServer::set_recording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.method == method && request.path == path) matching.push_back(request);
    }
    return matching;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

FakeReply FakeHttpServer::choose_reply(const RecordedRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard lock(mutex_);
        const RouteKey keys[] = {
            {request.method, request.path}, {request.method, "*"}, {"*", request.path}, {"*", "*"}};
        Route* route = nullptr;
        for (const auto& key : keys) {
            if (const auto it = routes_.find(key); it != routes_.end()) {
                route = &it->second;
                break;
            }
        }
        if (route == nullptr) return fallback_;
        if (!route->script.empty()) {
            FakeReply reply = std::move(route->script.front());
            route->script.pop_front();
            return reply;
        }
        if (!route->handler) return route->fallback.value_or(fallback_);
        handler = route->handler;
    }
    return handler(request);  // outside the lock: a handler may inspect the fake
}

bool FakeHttpServer::wait_or_stop(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    const auto due = Clock::now() + delay;
    while (!stopping_) {
        if (stopped_or_released_.wait_until(lock, due) == std::cv_status::timeout) return stopping_;
        if (!stopping_) ++needless_wakeups_;
    }
    return true;
}

void FakeHttpServer::hold(std::uint64_t releases) {
    std::unique_lock lock(mutex_);
    while (!stopping_ && releases_ == releases) {
        stopped_or_released_.wait(lock);
        if (!stopping_ && releases_ == releases) ++needless_wakeups_;
    }
}

std::uint64_t FakeHttpServer::needless_wakeups() const {
    std::lock_guard lock(mutex_);
    return needless_wakeups_;
}

void FakeHttpServer::release_held() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    stopped_or_released_.notify_all();
}

void FakeHttpServer::serve(const RecordedRequest& request, const FakeReply& reply, std::uint64_t releases,
                           httplib::Response& res) {
    const bool stopped = reply.delay.count() > 0 && wait_or_stop(reply.delay);
    if (stopped || reply.action == FakeReply::Action::drop_connection) {
        shut_down_connections(request.remote_port);
        return;
    }
    if (reply.action == FakeReply::Action::never_answer) {
        hold(releases);
        shut_down_connections(request.remote_port);
        return;
    }
    res.status = reply.status;
    std::string content_type = "application/json";
    for (const auto& [name, value] : reply.headers) {
        if (iequals(name, "Content-Type")) {
            content_type = value;
        } else {
            res.set_header(name, value);
        }
    }
    if (reply.body.empty()) {
        res.set_header("Content-Type", content_type);
        return;
    }
    // A content provider keeps the server library from compressing the body on its own: the
    // client receives exactly the scripted bytes (and any Content-Encoding the script names).
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(body->size(), content_type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                             });
}

// Shuts down (without closing: the server library still owns the descriptors) this server's
// accepted connections, all of them or the one from `remote_port`. Used to drop a connection
// without a reply and to wake connections idling in keep-alive when the fake stops.
void FakeHttpServer::shut_down_connections(int remote_port) const {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (port_of(local) != port_) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        if (remote_port != 0 && port_of(peer) != remote_port) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(fds);
}

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

void FakeHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    stopped_or_released_.notify_all();
    server_->stop();
    shut_down_connections(0);
    if (thread_.joinable()) thread_.join();
}

}  // namespace fakes
