/*
 * Connects to the broker over TCP or TLS, tracks the channels of a connection, and lends
 * connections out up to a limit. A connection goes from checkout into a Lease, whose destructor
 * puts it back at the end of the idle queue or drops it when it broke. The pool's mutex guards the
 * idle queue and the count of existing connections; a connection has no lock of its own and
 * belongs to whoever holds it, or to the keep-alive thread while it is idle. An empty broken
 * reason is what marks a connection usable, so after a failure the later calls stop early and the
 * pool frees its slot.
 */
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <vector>

#include "common/amqp_internal.hpp"

namespace common::amqp {

using detail::bytes_of;
using detail::library_error_text;
using detail::text_of;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Heartbeats let both sides notice a dead TCP connection, the consumer's above all.
constexpr int kHeartbeatSeconds = 60;
// The frame size offered at login; a message body larger than the agreed size travels as several
// body frames.
constexpr int kFrameMax = 131072;

// The text of a method the broker answered with instead of the expected one.
std::string broker_method_text(const amqp_method_t& method) {
    // The id is tested before the cast because decoded points to a different struct for each
    // method.
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        return fmt::format("the broker closed the channel: {} {}", close->reply_code, text_of(close->reply_text));
    }
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        return fmt::format("the broker closed the connection: {} {}", close->reply_code,
                           text_of(close->reply_text));
    }
    return fmt::format("the broker answered with the unexpected method {}", amqp_method_name(method.id));
}

// The connection state owns the socket made here, so the error paths free nothing: destroying the
// state releases it.
Result<amqp_socket_t*> make_socket(amqp_connection_state_t state, bool tls) {
    if (!tls) {
        amqp_socket_t* socket = amqp_tcp_socket_new(state);
        if (socket == nullptr) return platform::fail_internal("could not create a TCP socket");
        return socket;
    }
    amqp_socket_t* socket = amqp_ssl_socket_new(state);
    if (socket == nullptr) return platform::fail_internal("could not create a TLS socket");
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    // Peer verification checks the broker's certificate chain against these roots, so they have to
    // be loaded before the socket is opened, which is when the TLS handshake runs.
    if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
        return platform::fail_internal("could not load the system's trusted root certificates");
    }
    return socket;
}

std::string login_failure_text(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            return broker_method_text(reply.reply);
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            return library_error_text(reply.library_error);
        default:
            return "no reply";
    }
}

}  // namespace

// Gives host and port without the login part of the URL, or nothing when the URL does not parse.
std::optional<std::string> broker_origin(std::string_view url) {
    auto address = parse_broker_url(url);
    if (!address) return std::nullopt;
    return fmt::format("{}:{}", address->host, address->port);
}

// --- BrokerConnection ----------------------------------------------------------------------

Result<std::unique_ptr<BrokerConnection>> BrokerConnection::open(const std::string& url, std::uint64_t serial) {
    // amqp_parse_url cuts the text up in place and leaves info pointing into it, so it needs a
    // writable, null-terminated copy that lives until the login below is done.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        return platform::fail_internal("the broker URL is not a valid amqp or amqps URL");
    }
    amqp_connection_state_t state = amqp_new_connection();
    if (state == nullptr) return platform::fail_internal("could not create an AMQP connection");
    // The constructor is private, which rules out make_unique. From here on the destructor frees
    // the state on every early return.
    std::unique_ptr<BrokerConnection> connection(new BrokerConnection(state, serial));
    connection->mark_broken("not logged in");  // nothing to close politely until logged in

    auto socket = make_socket(state, info.ssl != 0);
    if (!socket) return std::unexpected(socket.error());
    int status = amqp_socket_open(*socket, info.host, info.port);
    if (status != AMQP_STATUS_OK) {
        return platform::fail_internal(fmt::format("could not connect to {}:{}: {}", info.host, info.port, library_error_text(status)));
    }
    // Without this capability the broker drops a consumer whose queue is deleted silently, and
    // the delivery stream would wait forever instead of ending.
    amqp_table_entry_t capability{};
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t capabilities{};
    capabilities.key = amqp_cstring_bytes("capabilities");
    capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
    // The tables nest: the client properties hold "capabilities", which holds the flag. They point
    // at these locals, which must therefore stay alive until the login returns.
    capabilities.value.value.table = {1, &capability};
    amqp_table_t client_properties{1, &capabilities};
    // The 0 sets no channel limit from our side. Frame size and heartbeat are proposals too, so
    // later code asks the library for the agreed values instead of using the constants.
    amqp_rpc_reply_t reply = amqp_login_with_properties(state, info.vhost, 0, kFrameMax, kHeartbeatSeconds,
                                                        &client_properties, AMQP_SASL_METHOD_PLAIN, info.user,
                                                        info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        return platform::fail_internal(fmt::format("could not log in to {}:{}: {}", info.host, info.port, login_failure_text(reply)));
    }
    // Cleared directly, since mark_broken can only set a reason. Now the connection counts as
    // usable and its destructor will close it with the broker.
    connection->broken_reason_.clear();
    return connection;
}

// A broken connection skips the closing handshake and is just freed.
BrokerConnection::~BrokerConnection() {
    if (usable() && amqp_get_sockfd(state_) >= 0) {
        // A broker that stopped answering must not hold up the drop of a pool.
        timeval limit{1, 0};
        amqp_set_rpc_timeout(state_, &limit);
        amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(state_);
}

void BrokerConnection::mark_broken(std::string reason) {
    if (broken_reason_.empty()) broken_reason_ = reason.empty() ? "the connection failed" : std::move(reason);
}

bool BrokerConnection::refresh() {
    if (!usable()) return false;
    if (amqp_get_sockfd(state_) < 0) {
        mark_broken("the socket is closed");
        return false;
    }
    drain_queued();
    // One read always, so a connection the broker closed while idle is found here; more only
    // while that read left bytes behind. Reading on until the socket has nothing would cost two
    // more system calls per checkout (a read that finds nothing and a poll), and what arrives
    // after this is read by the next operation anyway.
    for (bool first = true; usable() && (first || amqp_data_in_buffer(state_) != 0); first = false) {
        amqp_frame_t frame;
        timeval immediately{0, 0};
        int status = amqp_simple_wait_frame_noblock(state_, &frame, &immediately);
        // With a zero timeout this is the normal result for a quiet connection, not a failure.
        if (status == AMQP_STATUS_TIMEOUT) break;
        if (status != AMQP_STATUS_OK) {
            mark_broken(library_error_text(status));
            break;
        }
        absorb(frame);
    }
    // Comes after absorb, because a frame's decoded method lies in the buffers released here.
    release_buffers();
    return usable();
}

bool BrokerConnection::keep_alive() {
    if (!refresh()) return false;
    const int heartbeat = amqp_get_heartbeat(state_);
    const auto now = std::chrono::steady_clock::now();
    // Half the interval in milliseconds is the seconds times 500: an agreed 60 gives 30000 ms, so
    // a heartbeat goes out 30 seconds after the last recorded send. An interval of 0 means
    // heartbeats are off.
    if (heartbeat <= 0 || now - last_sent_ < std::chrono::milliseconds(heartbeat * 500)) return true;
    amqp_frame_t frame{};
    frame.frame_type = AMQP_FRAME_HEARTBEAT;
    frame.channel = 0;
    if (int status = amqp_send_frame(state_, &frame); status != AMQP_STATUS_OK) {
        mark_broken(library_error_text(status));
        return false;
    }
    last_sent_ = now;
    return true;
}

// Picks the lowest number missing from channels_, where closing channels still count as taken:
// with 1 closing and 2 open, the result is 3.
Result<std::uint16_t> BrokerConnection::open_channel() {
    int limit = amqp_get_channel_max(state_);
    // The library reports 0 when no limit was agreed; the protocol's channel numbers are 16 bits
    // wide.
    if (limit <= 0 || limit > 65535) limit = 65535;
    // 0 can stand for "none found" because channel 0 is reserved for the connection itself.
    std::uint16_t id = 0;
    for (int candidate = 1; candidate <= limit && id == 0; ++candidate) {
        if (!channels_.contains(static_cast<std::uint16_t>(candidate))) id = static_cast<std::uint16_t>(candidate);
    }
    if (id == 0) return platform::fail_internal("no free channel on the connection");
    amqp_channel_open(state_, id);
    // Recorded before the reply is checked, so that answer_close finds the entry and removes it if
    // the broker refuses the channel.
    channels_[id] = ChannelState::Open;
    if (auto checked = check_reply(id, amqp_get_rpc_reply(state_)); !checked) return std::unexpected(checked.error());
    return id;
}

void BrokerConnection::close_channel(std::uint16_t channel) {
    auto it = channels_.find(channel);
    // Does nothing for a channel the broker already closed, whose entry is gone, or for one
    // already closing, so a repeated call sends nothing.
    if (!usable() || it == channels_.end() || it->second != ChannelState::Open) return;
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of(std::string_view("OK"));
    int status = amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
    if (status != AMQP_STATUS_OK) {
        mark_broken(library_error_text(status));
        return;
    }
    // Set before the queued frames are handled: if a channel.close from the broker is among them,
    // answer_close then keeps the entry, and the number stays taken until the close-ok.
    it->second = ChannelState::Closing;
    drain_queued();
}

// A channel closed by the broker leaves the connection usable; a connection.close, a library error
// or a missing reply breaks it.
Status BrokerConnection::check_reply(std::uint16_t channel, const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return {};
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            return platform::fail_internal(answer_close(channel, reply.reply));
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            mark_broken(library_error_text(reply.library_error));
            // Returns the stored reason, which is an earlier failure if there was one.
            return platform::fail_internal(broken_reason_);
        default:
            mark_broken("the AMQP client gave no reply");
            return platform::fail_internal(broken_reason_);
    }
}

std::string BrokerConnection::answer_close(std::uint16_t channel, const amqp_method_t& method) {
    // Copied into a string first, since the method's own text lies in library buffers that are
    // released later.
    std::string text = broker_method_text(method);
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        // The result can be ignored because the connection is marked broken either way.
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        mark_broken(text);
    } else if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t ok{};
        int status = amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (status != AMQP_STATUS_OK) mark_broken(library_error_text(status));
        // A channel we had already asked to close still gets the broker's close-ok.
        auto it = channels_.find(channel);
        if (it != channels_.end() && it->second == ChannelState::Open) channels_.erase(it);
    }
    return text;
}

void BrokerConnection::absorb(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // content of a returned message
    const amqp_method_t& method = frame.payload.method;
    if (frame.channel == 0) {
        if (method.id == AMQP_CONNECTION_CLOSE_METHOD) answer_close(0, method);
        return;
    }
    if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
        auto it = channels_.find(frame.channel);
        // From here open_channel may hand out the number again.
        if (it != channels_.end() && it->second == ChannelState::Closing) channels_.erase(it);
    } else if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        answer_close(frame.channel, method);
    }
}

void BrokerConnection::drain_queued() {
    // The check for queued frames keeps the wait below from blocking on the socket. A
    // connection.close among the frames ends the loop through usable().
    while (usable() && amqp_frames_enqueued(state_)) {
        amqp_frame_t frame;
        if (amqp_simple_wait_frame(state_, &frame) != AMQP_STATUS_OK) break;
        absorb(frame);
    }
}

void BrokerConnection::release_buffers() {
    // Queued frames still lie in these buffers, so nothing is released until they have been
    // handled.
    if (!amqp_frames_enqueued(state_)) amqp_maybe_release_buffers(state_);
}

// --- pool ----------------------------------------------------------------------------------

ConnectionPool::ConnectionPool(std::string broker_url, std::size_t max_connections)
    : url(std::move(broker_url)), limit(max_connections) {
    // Started in the constructor body, when the members the thread uses are already built.
    tender_ = std::jthread([this](std::stop_token stop) { keep_idle_connections_alive(stop); });
}

ConnectionPool::~ConnectionPool() {
    // Stopped before the idle connections go, since it uses them.
    tender_.request_stop();
    tender_.join();
}

void ConnectionPool::keep_idle_connections_alive(std::stop_token stop) {
    // Held during a pass, so checkout cannot take a connection being tended; the wait releases it
    // between passes.
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so the wait ends after a second or on a stop, and returns
    // false both times. The separate stop check is what ends the loop.
    while (!tender_wakeup_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) &&
           !stop.stop_requested()) {
        for (auto it = idle.begin(); it != idle.end();) {
            if ((*it)->keep_alive()) {
                ++it;
                continue;
            }
            // keep_alive has marked it broken, so destroying it under the lock does not wait for a
            // closing handshake.
            it = idle.erase(it);
            --existing;
            // The freed slot lets one waiter in checkout open a new connection.
            handed_back.notify_one();
        }
    }
}

Lease::~Lease() {
    // A moved-from lease holds no connection and must not touch the count.
    if (!connection_) return;
    connection_->mark_used();
    connection_->release_buffers();
    // Destroyed before the lock is taken, so other threads do not wait for it.
    if (!connection_->usable()) connection_.reset();
    {
        std::lock_guard lock(pool_->mutex);
        if (connection_) {
            pool_->idle.push_back(std::move(connection_));
        } else {
            --pool_->existing;
        }
    }
    // Either an idle connection or a free slot is now there, and one waiter can use it.
    pool_->handed_back.notify_one();
}

Result<Lease> checkout(const std::shared_ptr<ConnectionPool>& pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (!pool->idle.empty()) {
            auto connection = std::move(pool->idle.front());
            pool->idle.pop_front();
            // refresh uses the socket, so it runs unlocked. The connection still counts in
            // existing, which keeps the limit: with a limit of 2, one in use and this one dead,
            // the count drops to 1 below and the next round may open a replacement.
            lock.unlock();
            if (connection->refresh()) return Lease(pool, std::move(connection));
            connection.reset();
            lock.lock();
            --pool->existing;
            continue;
        }
        if (pool->existing < pool->limit) {
            // The slot is taken before the lock is released; otherwise two callers could both see
            // the last one free and exceed the limit during the slow connect.
            ++pool->existing;
            std::uint64_t serial = pool->next_serial++;
            lock.unlock();
            auto opened = BrokerConnection::open(pool->url, serial);
            if (opened) return Lease(pool, std::move(*opened));
            lock.lock();
            // A failed open gives its slot back and wakes a waiter, which would otherwise sleep on
            // although it could now try.
            --pool->existing;
            lock.unlock();
            pool->handed_back.notify_one();
            return std::unexpected(opened.error());
        }
        // No predicate is needed: after any wake-up, even a spurious one, the loop checks both
        // conditions again under the lock.
        pool->handed_back.wait(lock);
    }
}

}  // namespace common::amqp
