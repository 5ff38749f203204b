#pragma once

// Pieces shared by the broker sources (amqp.cpp, amqp_pool.cpp, amqp_delivery_stream.cpp);
// nothing outside them uses this header.

#include <amqp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/amqp.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace common::amqp {

namespace detail {

inline amqp_bytes_t bytes_of(std::string_view text) { return {text.size(), const_cast<char*>(text.data())}; }

inline amqp_bytes_t bytes_of(platform::ByteView bytes) {
    return {bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

inline std::string text_of(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

inline std::string library_error_text(int status) { return amqp_error_string2(status); }

}  // namespace detail

// One broker connection. Used by one thread at a time: the pool hands it to one operation (or
// to a consumer's thread) and gets it back afterwards.
class BrokerConnection {
public:
    // Connects and logs in. No error text repeats the URL, which carries the password.
    static platform::Result<std::unique_ptr<BrokerConnection>> open(const std::string& url, std::uint64_t serial);
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    amqp_connection_state_t state() const { return state_; }
    std::uint64_t serial() const { return serial_; }
    bool usable() const { return broken_reason_.empty(); }
    const std::string& broken_reason() const { return broken_reason_; }
    void mark_broken(std::string reason);

    // Reads what the broker sent while the connection sat idle (close-oks of earlier channels,
    // heartbeats, a connection.close), as far as one read of the socket brings it. False when it
    // is no longer connected.
    bool refresh();
    // For an idle connection: refresh, and send a heartbeat once half the negotiated interval
    // has passed since the connection last sent anything. False when it is no longer connected.
    bool keep_alive();
    // The connection just carried an operation: that counts as a sign of life to the broker.
    void mark_used() { last_sent_ = std::chrono::steady_clock::now(); }

    platform::Result<std::uint16_t> open_channel();
    // Sends channel.close without waiting for the broker's close-ok; a later operation on this
    // connection reads the close-ok, and only then is the channel number used again.
    void close_channel(std::uint16_t channel);

    // Success for a normal reply; otherwise the error, after answering a close from the broker
    // so that the connection stays in step with it.
    platform::Status check_reply(std::uint16_t channel, const amqp_rpc_reply_t& reply);
    // Answers a channel.close or connection.close the broker sent; gives its text.
    std::string answer_close(std::uint16_t channel, const amqp_method_t& method);
    // Handles a frame that belongs to no running operation.
    void absorb(const amqp_frame_t& frame);
    void release_buffers();

private:
    enum class ChannelState { Open, Closing };

    BrokerConnection(amqp_connection_state_t state, std::uint64_t serial) : state_(state), serial_(serial) {}
    // Handles the frames the client queued while it waited for another reply.
    void drain_queued();

    amqp_connection_state_t state_;
    std::uint64_t serial_;
    std::string broken_reason_;
    std::map<std::uint16_t, ChannelState> channels_;
    std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();
};

// The pool: created empty, filled on demand up to its limit, idle connections reused first in,
// first out, an idle connection that is no longer connected replaced.
//
// The AMQP client sends heartbeats only while a connection is in use, so an idle connection
// would be dropped by the broker after two heartbeat intervals; a thread of the pool keeps the
// idle ones alive (they belong to nobody else while idle, so it may use them under the lock).
struct ConnectionPool {
    ConnectionPool(std::string broker_url, std::size_t max_connections);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    const std::string url;
    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable handed_back;
    std::deque<std::unique_ptr<BrokerConnection>> idle;
    std::size_t existing = 0;  // idle, in use, or being opened
    std::uint64_t next_serial = 1;

private:
    void keep_idle_connections_alive(std::stop_token stop);

    std::condition_variable_any tender_wakeup_;
    std::jthread tender_;
};

// A connection taken from the pool; handed back when dropped, or discarded when it broke.
class Lease {
public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<BrokerConnection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    BrokerConnection& connection() { return *connection_; }

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<BrokerConnection> connection_;
};

// Takes an idle connection that is still connected, or opens a new one while the pool is below
// its limit, or waits (without a time limit) for one to be handed back.
platform::Result<Lease> checkout(const std::shared_ptr<ConnectionPool>& pool);

struct BrokerChannel::Impl {
    Impl(Lease taken, std::uint16_t channel) : lease(std::move(taken)), id(channel) {}
    ~Impl() { lease.connection().close_channel(id); }

    BrokerConnection& connection() { return lease.connection(); }
    amqp_connection_state_t state() { return lease.connection().state(); }
    platform::Status check(const amqp_rpc_reply_t& reply) { return connection().check_reply(id, reply); }

    Lease lease;
    std::uint16_t id;
};

namespace detail {

// Hands a channel on which basic.consume succeeded to a consuming thread of its own.
// `consumer_tag` is the broker's name of the consumer, which a cancel names.
platform::Result<DeliveryStream> start_delivery_stream(std::unique_ptr<BrokerChannel> channel, std::size_t max_body,
                                                       std::string consumer_tag);

}  // namespace detail

}  // namespace common::amqp
