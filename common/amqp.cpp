#include "common/amqp.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace common::amqp {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Heartbeats let both sides notice a dead TCP connection, the consumer's above all.
constexpr int kHeartbeatSeconds = 60;
constexpr int kFrameMax = 131072;

amqp_bytes_t bytes_of(std::string_view text) { return {text.size(), const_cast<char*>(text.data())}; }

amqp_bytes_t bytes_of(platform::ByteView bytes) {
    return {bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

std::string text_of(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

std::string library_error_text(int status) { return amqp_error_string2(status); }

// The text of a method the broker answered with instead of the expected one.
std::string broker_method_text(const amqp_method_t& method) {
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

// A field table in the client's wire representation. Keys and texts point into the FieldTable
// it was built from, which must outlive it.
class EncodedTable {
public:
    static Result<EncodedTable> encode(const FieldTable& table) {
        EncodedTable encoded;
        encoded.entries_.reserve(table.size());
        for (const auto& [key, value] : table) {
            if (key.size() > 255) return fail(fmt::format("the field table key '{}' is longer than 255 bytes", key));
            amqp_table_entry_t entry{};
            entry.key = bytes_of(std::string_view(key));
            if (const bool* flag = std::get_if<bool>(&value)) {
                entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
                entry.value.value.boolean = *flag ? 1 : 0;
            } else {
                entry.value.kind = AMQP_FIELD_KIND_I64;
                entry.value.value.i64 = std::get<std::int64_t>(value);
            }
            encoded.entries_.push_back(entry);
        }
        return encoded;
    }

    amqp_table_t table() {
        return {static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
    }

private:
    std::vector<amqp_table_entry_t> entries_;
};

// Basic properties in the client's representation; texts point into `source`.
struct EncodedProperties {
    amqp_basic_properties_t properties{};
    EncodedTable headers;

    static Result<EncodedProperties> encode(const MessageProperties& source) {
        EncodedProperties out;
        auto& p = out.properties;
        auto text = [&p](const std::optional<std::string>& value, amqp_flags_t flag, amqp_bytes_t& field) {
            if (!value) return;
            p._flags |= flag;
            field = bytes_of(std::string_view(*value));
        };
        text(source.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
        text(source.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
        text(source.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
        text(source.reply_to, AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
        text(source.expiration, AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
        text(source.message_id, AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
        text(source.type, AMQP_BASIC_TYPE_FLAG, p.type);
        text(source.user_id, AMQP_BASIC_USER_ID_FLAG, p.user_id);
        text(source.app_id, AMQP_BASIC_APP_ID_FLAG, p.app_id);
        text(source.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG, p.cluster_id);
        if (source.delivery_mode) {
            p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
            p.delivery_mode = *source.delivery_mode;
        }
        if (source.priority) {
            p._flags |= AMQP_BASIC_PRIORITY_FLAG;
            p.priority = *source.priority;
        }
        if (source.timestamp) {
            p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
            p.timestamp = *source.timestamp;
        }
        if (source.headers) {
            auto headers = EncodedTable::encode(*source.headers);
            if (!headers) return std::unexpected(headers.error());
            out.headers = std::move(*headers);
            p._flags |= AMQP_BASIC_HEADERS_FLAG;
        }
        return out;
    }

    // The headers table points into this object, so it is bound only once the object has
    // reached its final place.
    const amqp_basic_properties_t* get() {
        if (properties._flags & AMQP_BASIC_HEADERS_FLAG) properties.headers = headers.table();
        return &properties;
    }
};

std::uint64_t now_steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          platform::MonotonicClock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One broker connection. Used by one thread at a time (the pool hands it to one operation).

class BrokerConnection {
public:
    static Result<std::unique_ptr<BrokerConnection>> open(const std::string& url, std::uint64_t serial);

    ~BrokerConnection() {
        if (usable() && amqp_get_sockfd(state_) >= 0) {
            // A broker that stopped answering must not hold up the drop of a pool.
            timeval limit{1, 0};
            amqp_set_rpc_timeout(state_, &limit);
            amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(state_);
    }

    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    amqp_connection_state_t state() const { return state_; }
    std::uint64_t serial() const { return serial_; }
    bool usable() const { return broken_reason_.empty(); }
    const std::string& broken_reason() const { return broken_reason_; }

    void mark_broken(std::string reason) {
        if (broken_reason_.empty()) broken_reason_ = reason.empty() ? "the connection failed" : std::move(reason);
    }

    bool channel_open(std::uint16_t channel) const {
        auto it = channels_.find(channel);
        return it != channels_.end() && it->second == ChannelState::Open;
    }

    // Reads what the broker sent while the connection sat idle (close-oks of earlier channels,
    // heartbeats, a connection.close). False when the connection is no longer connected.
    bool refresh() {
        if (!usable()) return false;
        if (amqp_get_sockfd(state_) < 0) {
            mark_broken("the socket is closed");
            return false;
        }
        drain_queued();
        while (usable()) {
            amqp_frame_t frame;
            timeval immediately{0, 0};
            int status = amqp_simple_wait_frame_noblock(state_, &frame, &immediately);
            if (status == AMQP_STATUS_TIMEOUT) break;
            if (status != AMQP_STATUS_OK) {
                mark_broken(library_error_text(status));
                break;
            }
            absorb(frame);
        }
        release_buffers();
        return usable();
    }

    Result<std::uint16_t> open_channel() {
        int limit = amqp_get_channel_max(state_);
        if (limit <= 0 || limit > 65535) limit = 65535;
        std::uint16_t id = 0;
        for (int candidate = 1; candidate <= limit; ++candidate) {
            if (!channels_.contains(static_cast<std::uint16_t>(candidate))) {
                id = static_cast<std::uint16_t>(candidate);
                break;
            }
        }
        if (id == 0) return fail("no free channel on the connection");
        amqp_channel_open(state_, id);
        channels_[id] = ChannelState::Open;
        if (auto checked = check_reply(id, amqp_get_rpc_reply(state_)); !checked) {
            return std::unexpected(checked.error());
        }
        return id;
    }

    // Sends channel.close without waiting for the broker's close-ok; the close-ok is read by a
    // later operation on this connection, and only then is the channel number used again.
    void close_channel(std::uint16_t channel) {
        if (!usable() || !channel_open(channel)) return;
        amqp_channel_close_t close{};
        close.reply_code = AMQP_REPLY_SUCCESS;
        close.reply_text = bytes_of(std::string_view("OK"));
        int status = amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
        if (status != AMQP_STATUS_OK) {
            mark_broken(library_error_text(status));
            return;
        }
        channels_[channel] = ChannelState::Closing;
        drain_queued();
    }

    // Success for a normal reply; otherwise the error, after answering a close from the broker
    // so that the connection stays in step with it.
    Status check_reply(std::uint16_t channel, const amqp_rpc_reply_t& reply) {
        switch (reply.reply_type) {
            case AMQP_RESPONSE_NORMAL:
                return {};
            case AMQP_RESPONSE_SERVER_EXCEPTION:
                return fail(answer_close(channel, reply.reply));
            case AMQP_RESPONSE_LIBRARY_EXCEPTION:
                mark_broken(library_error_text(reply.library_error));
                return fail(broken_reason_);
            case AMQP_RESPONSE_NONE:
            default:
                mark_broken("the AMQP client gave no reply");
                return fail(broken_reason_);
        }
    }

    // Answers a channel.close or connection.close the broker sent; gives its text.
    std::string answer_close(std::uint16_t channel, const amqp_method_t& method) {
        std::string text = broker_method_text(method);
        if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok{};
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

    // Handles a frame that belongs to no running operation.
    void absorb(const amqp_frame_t& frame) {
        if (frame.frame_type != AMQP_FRAME_METHOD) return;  // content of a returned message
        const amqp_method_t& method = frame.payload.method;
        if (frame.channel == 0) {
            if (method.id == AMQP_CONNECTION_CLOSE_METHOD) answer_close(0, method);
            return;
        }
        if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
            auto it = channels_.find(frame.channel);
            if (it != channels_.end() && it->second == ChannelState::Closing) channels_.erase(it);
        } else if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
            answer_close(frame.channel, method);
        }
    }

    // Handles the frames the client queued while it waited for another reply.
    void drain_queued() {
        while (usable() && amqp_frames_enqueued(state_)) {
            amqp_frame_t frame;
            if (amqp_simple_wait_frame(state_, &frame) != AMQP_STATUS_OK) break;
            absorb(frame);
        }
    }

    void release_buffers() {
        if (!amqp_frames_enqueued(state_)) amqp_maybe_release_buffers(state_);
    }

private:
    enum class ChannelState { Open, Closing };

    BrokerConnection(amqp_connection_state_t state, std::uint64_t serial) : state_(state), serial_(serial) {}

    amqp_connection_state_t state_;
    std::uint64_t serial_;
    std::string broken_reason_;
    std::map<std::uint16_t, ChannelState> channels_;
};

namespace {

Result<amqp_socket_t*> make_socket(amqp_connection_state_t state, bool tls) {
    if (!tls) {
        amqp_socket_t* socket = amqp_tcp_socket_new(state);
        if (socket == nullptr) return fail("could not create a TCP socket");
        return socket;
    }
    amqp_socket_t* socket = amqp_ssl_socket_new(state);
    if (socket == nullptr) return fail("could not create a TLS socket");
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
        return fail("could not load the system's trusted root certificates");
    }
    return socket;
}

}  // namespace

Result<std::unique_ptr<BrokerConnection>> BrokerConnection::open(const std::string& url, std::uint64_t serial) {
    // The URL carries the password: no error text below repeats it.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        return fail("the broker URL is not a valid amqp or amqps URL");
    }
    amqp_connection_state_t state = amqp_new_connection();
    if (state == nullptr) return fail("could not create an AMQP connection");
    std::unique_ptr<BrokerConnection> connection(new BrokerConnection(state, serial));
    connection->mark_broken("not connected yet");  // nothing to close politely until logged in

    auto socket = make_socket(state, info.ssl != 0);
    if (!socket) return std::unexpected(socket.error());
    int status = amqp_socket_open(*socket, info.host, info.port);
    if (status != AMQP_STATUS_OK) {
        return fail(fmt::format("could not connect to {}:{}: {}", info.host, info.port, library_error_text(status)));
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
    capabilities.value.value.table = {1, &capability};
    amqp_table_t client_properties{1, &capabilities};
    amqp_rpc_reply_t reply = amqp_login_with_properties(state, info.vhost, 0, kFrameMax, kHeartbeatSeconds,
                                                        &client_properties, AMQP_SASL_METHOD_PLAIN, info.user,
                                                        info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        std::string reason = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION ? broker_method_text(reply.reply)
                             : reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                 ? library_error_text(reply.library_error)
                                 : std::string("no reply");
        return fail(fmt::format("could not log in to {}:{}: {}", info.host, info.port, reason));
    }
    connection->broken_reason_.clear();
    return connection;
}

// ---------------------------------------------------------------------------------------------
// The pool: created empty, filled on demand up to its limit, idle connections reused first in,
// first out, an idle connection that is no longer connected replaced.

struct ConnectionPool {
    ConnectionPool(std::string broker_url, std::size_t max_connections)
        : url(std::move(broker_url)), limit(max_connections) {}

    const std::string url;
    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable handed_back;
    std::deque<std::unique_ptr<BrokerConnection>> idle;
    std::size_t existing = 0;  // idle, in use, or being opened
    std::uint64_t next_serial = 1;
};

namespace {

// A connection taken from the pool for one operation; handed back when dropped, or discarded
// when it broke meanwhile.
class Lease {
public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<BrokerConnection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;

    ~Lease() {
        if (!connection_) return;
        connection_->release_buffers();
        if (!connection_->usable()) connection_.reset();
        {
            std::lock_guard lock(pool_->mutex);
            if (connection_) {
                pool_->idle.push_back(std::move(connection_));
            } else {
                --pool_->existing;
            }
        }
        pool_->handed_back.notify_one();
    }

    BrokerConnection& connection() { return *connection_; }

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<BrokerConnection> connection_;
};

Result<Lease> checkout(const std::shared_ptr<ConnectionPool>& pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (!pool->idle.empty()) {
            auto connection = std::move(pool->idle.front());
            pool->idle.pop_front();
            lock.unlock();
            if (connection->refresh()) return Lease(pool, std::move(connection));
            connection.reset();
            lock.lock();
            --pool->existing;
            continue;
        }
        if (pool->existing < pool->limit) {
            ++pool->existing;
            std::uint64_t serial = pool->next_serial++;
            lock.unlock();
            auto opened = BrokerConnection::open(pool->url, serial);
            if (opened) return Lease(pool, std::move(*opened));
            lock.lock();
            --pool->existing;
            lock.unlock();
            pool->handed_back.notify_one();
            return std::unexpected(opened.error());
        }
        pool->handed_back.wait(lock);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channels

struct BrokerChannel::Impl {
    Impl(Lease taken, std::uint16_t channel) : lease(std::move(taken)), id(channel) {}
    ~Impl() { lease.connection().close_channel(id); }

    BrokerConnection& connection() { return lease.connection(); }
    amqp_connection_state_t state() { return lease.connection().state(); }
    Status check(const amqp_rpc_reply_t& reply) { return connection().check_reply(id, reply); }

    Lease lease;
    std::uint16_t id;
};

BrokerChannel::BrokerChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrokerChannel::~BrokerChannel() = default;
std::uint16_t BrokerChannel::id() const { return impl_->id; }
std::uint64_t BrokerChannel::connection_serial() const { return impl_->lease.connection().serial(); }

// ---------------------------------------------------------------------------------------------
// Consumption

namespace {

struct Settlement {
    std::uint64_t delivery_tag;
    bool is_ack;
    bool multiple;
    bool requeue;
    std::promise<Status> done;
};

constexpr std::string_view kConsumerClosed = "the consumer's channel is closed";

}  // namespace

// Shared by a delivery stream, its consuming thread and the ackers of its deliveries.
struct ConsumerState {
    ConsumerState() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ConsumerState() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    void clear_wake() const {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wake_fd, &count, sizeof count);
    }

    // Queues a settlement for the consuming thread and waits for its outcome.
    Status submit(std::uint64_t tag, bool is_ack, bool multiple, bool requeue) {
        std::future<Status> outcome;
        {
            std::lock_guard lock(mutex);
            if (ended) return fail(std::string(kConsumerClosed));
            pending.push_back(Settlement{tag, is_ack, multiple, requeue, {}});
            outcome = pending.back().done.get_future();
        }
        wake();
        return outcome.get();
    }

    std::vector<Settlement> take_pending() {
        std::lock_guard lock(mutex);
        std::vector<Settlement> taken;
        taken.swap(pending);
        return taken;
    }

    // After this no settlement is accepted; the ones still queued fail.
    void end() {
        std::vector<Settlement> left;
        {
            std::lock_guard lock(mutex);
            ended = true;
            left.swap(pending);
        }
        for (auto& settlement : left) settlement.done.set_value(fail(std::string(kConsumerClosed)));
    }

    std::mutex mutex;
    std::vector<Settlement> pending;
    bool ended = false;
    std::atomic<bool> stop_requested = false;
    const int wake_fd;
};

Acker::Acker(std::shared_ptr<ConsumerState> consumer, std::uint64_t delivery_tag)
    : consumer_(std::move(consumer)), delivery_tag_(delivery_tag) {}
Acker::Acker(Acker&& other) noexcept = default;
Acker& Acker::operator=(Acker&& other) noexcept = default;
Acker::~Acker() = default;

Status Acker::ack(AckOptions options) { return settle(true, options.multiple, false); }
Status Acker::nack(NackOptions options) { return settle(false, options.multiple, options.requeue); }

Status Acker::settle(bool is_ack, bool multiple, bool requeue) {
    if (!consumer_) return fail("the delivery was already settled");
    auto consumer = std::move(consumer_);
    return consumer->submit(delivery_tag_, is_ack, multiple, requeue);
}

namespace {

using ItemSender = platform::Channel<Result<Delivery>>::Sender;

// The consuming thread: it alone uses the consumer's connection. It waits on the socket and on
// the wake-up of queued settlements at once, so acknowledgements go out while deliveries are
// being read, and it keeps the heartbeat going while both are quiet.
class ConsumerLoop {
public:
    ConsumerLoop(std::unique_ptr<BrokerChannel> channel, std::shared_ptr<ConsumerState> consumer, ItemSender items)
        : channel_(std::move(channel)), consumer_(std::move(consumer)), items_(std::move(items)) {}

    void run() {
        auto& impl = channel_->impl();
        heartbeat_ms_ = static_cast<std::uint64_t>(amqp_get_heartbeat(impl.state())) * 1000;
        last_received_ms_ = last_sent_ms_ = now_steady_ms();
        while (!finished_ && !consumer_->stop_requested.load()) {
            settle_pending();
            if (finished_) break;
            if (amqp_frames_enqueued(impl.state()) || amqp_data_in_buffer(impl.state())) {
                read_frames();
                continue;
            }
            wait_for_input();
        }
        if (failure_) items_.send(std::unexpected(*failure_));
        consumer_->end();
        channel_.reset();  // closes the channel and hands the connection back (or drops it)
    }

private:
    void finish(std::optional<std::string> failure) {
        if (finished_) return;
        finished_ = true;
        if (failure) failure_ = Error(std::move(*failure));
    }

    BrokerConnection& connection() { return channel_->impl().connection(); }
    amqp_connection_state_t state() { return channel_->impl().state(); }

    void settle_pending() {
        for (auto& settlement : consumer_->take_pending()) {
            if (finished_) {
                settlement.done.set_value(fail(std::string(kConsumerClosed)));
                continue;
            }
            std::uint16_t id = channel_->id();
            int status = settlement.is_ack
                             ? amqp_basic_ack(state(), id, settlement.delivery_tag, settlement.multiple)
                             : amqp_basic_nack(state(), id, settlement.delivery_tag, settlement.multiple,
                                               settlement.requeue);
            if (status != AMQP_STATUS_OK) {
                connection().mark_broken(library_error_text(status));
                settlement.done.set_value(fail(library_error_text(status)));
                finish(library_error_text(status));
                continue;
            }
            last_sent_ms_ = now_steady_ms();
            settlement.done.set_value({});
        }
    }

    void wait_for_input() {
        int socket = amqp_get_sockfd(state());
        if (socket < 0) {
            finish("the connection to the broker is closed");
            return;
        }
        pollfd fds[2] = {{socket, POLLIN, 0}, {consumer_->wake_fd, POLLIN, 0}};
        int timeout = heartbeat_ms_ == 0 ? -1 : static_cast<int>(heartbeat_ms_ / 4);
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            finish(fmt::format("could not wait for the broker: {}", std::strerror(errno)));
            return;
        }
        if (fds[1].revents != 0) consumer_->clear_wake();
        if (fds[0].revents != 0) {
            last_received_ms_ = now_steady_ms();
            read_frames();
        }
        keep_heartbeat();
    }

    void keep_heartbeat() {
        if (heartbeat_ms_ == 0 || finished_) return;
        std::uint64_t now = now_steady_ms();
        if (now - last_received_ms_ > 2 * heartbeat_ms_) {
            connection().mark_broken("missed heartbeats from the broker");
            finish("missed heartbeats from the broker");
            return;
        }
        if (now - last_sent_ms_ >= heartbeat_ms_ / 2) {
            amqp_frame_t heartbeat{};
            heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
            heartbeat.channel = 0;
            int status = amqp_send_frame(state(), &heartbeat);
            if (status != AMQP_STATUS_OK) {
                connection().mark_broken(library_error_text(status));
                finish(library_error_text(status));
                return;
            }
            last_sent_ms_ = now;
        }
    }

    // Reads every frame that is ready without waiting for more.
    void read_frames() {
        while (!finished_) {
            amqp_frame_t frame;
            timeval immediately{0, 0};
            int status = amqp_simple_wait_frame_noblock(state(), &frame, &immediately);
            if (status == AMQP_STATUS_TIMEOUT) return;
            if (status != AMQP_STATUS_OK) {
                connection().mark_broken(library_error_text(status));
                finish(library_error_text(status));
                return;
            }
            handle(frame);
            amqp_maybe_release_buffers_on_channel(state(), frame.channel);
        }
    }

    void handle(const amqp_frame_t& frame) {
        if (frame.channel != channel_->id()) {
            connection().absorb(frame);
            if (!connection().usable()) finish(connection().broken_reason());
            return;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) return;
        const amqp_method_t& method = frame.payload.method;
        switch (method.id) {
            case AMQP_BASIC_DELIVER_METHOD:
                deliver(static_cast<const amqp_basic_deliver_t*>(method.decoded)->delivery_tag);
                break;
            case AMQP_CHANNEL_CLOSE_METHOD:
                finish(connection().answer_close(channel_->id(), method));
                break;
            case AMQP_BASIC_CANCEL_METHOD:
                // The broker cancelled the consumer (its queue was deleted): the stream ends.
                finish(std::nullopt);
                break;
            default:
                break;
        }
    }

    void deliver(std::uint64_t delivery_tag) {
        amqp_message_t message;
        amqp_rpc_reply_t reply = amqp_read_message(state(), channel_->id(), &message, 0);
        if (auto checked = connection().check_reply(channel_->id(), reply); !checked) {
            finish(checked.error().message);
            return;
        }
        const auto* begin = static_cast<const std::uint8_t*>(message.body.bytes);
        platform::Bytes body(begin, begin + message.body.len);
        amqp_destroy_message(&message);
        items_.send(Delivery{std::move(body), Acker(consumer_, delivery_tag)});
    }

    std::unique_ptr<BrokerChannel> channel_;
    std::shared_ptr<ConsumerState> consumer_;
    ItemSender items_;
    bool finished_ = false;
    std::optional<Error> failure_;
    std::uint64_t heartbeat_ms_ = 0;
    std::uint64_t last_received_ms_ = 0;
    std::uint64_t last_sent_ms_ = 0;
};

}  // namespace

struct DeliveryStream::Impl {
    Impl(std::shared_ptr<ConsumerState> state, platform::Channel<Result<Delivery>>::Receiver receiver)
        : consumer(std::move(state)), items(std::move(receiver)) {}
    ~Impl() {
        consumer->stop_requested.store(true);
        consumer->wake();
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<ConsumerState> consumer;
    platform::Channel<Result<Delivery>>::Receiver items;
    std::thread thread;
};

DeliveryStream::DeliveryStream(std::unique_ptr<BrokerChannel> channel) {
    auto consumer = std::make_shared<ConsumerState>();
    auto [sender, receiver] = platform::Channel<Result<Delivery>>::create();
    impl_ = std::make_unique<Impl>(consumer, std::move(receiver));
    impl_->thread = std::thread([loop = std::make_shared<ConsumerLoop>(std::move(channel), consumer,
                                                                         std::move(sender))] { loop->run(); });
}

DeliveryStream::DeliveryStream(DeliveryStream&&) noexcept = default;
DeliveryStream& DeliveryStream::operator=(DeliveryStream&&) noexcept = default;
DeliveryStream::~DeliveryStream() = default;

std::optional<Result<Delivery>> DeliveryStream::next(std::stop_token stop) { return impl_->items.recv(stop); }

// ---------------------------------------------------------------------------------------------
// AmqpConnection

std::string_view exchange_kind_text(const ExchangeKind& kind) {
    switch (kind.kind) {
        case ExchangeKind::Kind::Direct:
            return "direct";
        case ExchangeKind::Kind::Fanout:
            return "fanout";
        case ExchangeKind::Kind::Headers:
            return "headers";
        case ExchangeKind::Kind::Topic:
            return "topic";
        case ExchangeKind::Kind::Custom:
            return kind.custom;
    }
    return kind.custom;
}

std::size_t AmqpConnection::pool_limit() {
    static const std::size_t limit = 2 * std::max(1u, std::thread::hardware_concurrency());
    return limit;
}

AmqpConnection::AmqpConnection(std::string exchange, std::string queue, std::shared_ptr<ConnectionPool> pool)
    : exchange_(std::move(exchange)), queue_(std::move(queue)), pool_(std::move(pool)) {}

Result<AmqpConnection> AmqpConnection::create(std::string url, std::optional<std::string> exchange,
                                              std::optional<std::string> queue) {
    auto pool = std::make_shared<ConnectionPool>(std::move(url), pool_limit());
    return AmqpConnection(exchange.value_or(""), queue.value_or(""), std::move(pool));
}

Result<std::unique_ptr<BrokerChannel>> AmqpConnection::get_channel() const {
    auto lease = checkout(pool_);
    if (!lease) return std::unexpected(lease.error());
    auto id = lease->connection().open_channel();
    if (!id) return std::unexpected(id.error());
    return std::make_unique<BrokerChannel>(std::make_unique<BrokerChannel::Impl>(std::move(*lease), *id));
}

Status AmqpConnection::create_exchange(const ExchangeKind& kind, const FieldTable& arguments) const {
    auto table = EncodedTable::encode(arguments);
    if (!table) return std::unexpected(table.error());
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto& c = (*channel)->impl();
    amqp_exchange_declare(c.state(), c.id, bytes_of(std::string_view(exchange_)), bytes_of(exchange_kind_text(kind)),
                          /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, table->table());
    return c.check(amqp_get_rpc_reply(c.state()));
}

Status AmqpConnection::create_queue(const FieldTable& arguments) const {
    auto table = EncodedTable::encode(arguments);
    if (!table) return std::unexpected(table.error());
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto& c = (*channel)->impl();
    amqp_queue_declare(c.state(), c.id, bytes_of(std::string_view(queue_)), /*passive=*/0, /*durable=*/1,
                       /*exclusive=*/0, /*auto_delete=*/0, table->table());
    return c.check(amqp_get_rpc_reply(c.state()));
}

Status AmqpConnection::bind_queue(std::string_view routing_key, const FieldTable& arguments) const {
    auto table = EncodedTable::encode(arguments);
    if (!table) return std::unexpected(table.error());
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto& c = (*channel)->impl();
    amqp_queue_bind(c.state(), c.id, bytes_of(std::string_view(queue_)), bytes_of(std::string_view(exchange_)),
                    bytes_of(routing_key), table->table());
    return c.check(amqp_get_rpc_reply(c.state()));
}

Result<DeliveryStream> AmqpConnection::get_consumer(std::uint16_t prefetch_count) const {
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto& c = (*channel)->impl();
    amqp_basic_qos(c.state(), c.id, /*prefetch_size=*/0, prefetch_count, /*global=*/0);
    if (auto checked = c.check(amqp_get_rpc_reply(c.state())); !checked) return std::unexpected(checked.error());
    amqp_basic_consume(c.state(), c.id, bytes_of(std::string_view(queue_)), amqp_empty_bytes, /*no_local=*/0,
                       /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
    if (auto checked = c.check(amqp_get_rpc_reply(c.state())); !checked) return std::unexpected(checked.error());
    return DeliveryStream(std::move(*channel));
}

namespace {

Status send_publish(BrokerChannel::Impl& c, std::string_view exchange, std::string_view routing_key,
                    platform::ByteView payload, EncodedProperties& properties) {
    int status = amqp_basic_publish(c.state(), c.id, bytes_of(exchange), bytes_of(routing_key), /*mandatory=*/1,
                                    /*immediate=*/0, properties.get(), bytes_of(payload));
    if (status != AMQP_STATUS_OK) {
        c.connection().mark_broken(library_error_text(status));
        return fail(library_error_text(status));
    }
    return {};
}

// Waits for the broker's verdict on the one message published on a channel in confirm mode.
Status await_confirmation(BrokerChannel::Impl& c) {
    std::optional<std::string> returned;
    for (;;) {
        amqp_frame_t frame;
        int status = amqp_simple_wait_frame(c.state(), &frame);
        if (status != AMQP_STATUS_OK) {
            c.connection().mark_broken(library_error_text(status));
            return fail(library_error_text(status));
        }
        if (frame.channel != c.id) {
            c.connection().absorb(frame);
            if (!c.connection().usable()) return fail(c.connection().broken_reason());
            continue;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;  // body of a returned message
        const amqp_method_t& method = frame.payload.method;
        switch (method.id) {
            case AMQP_BASIC_RETURN_METHOD: {
                // The broker sends the return before its acknowledgement of the same message.
                const auto* back = static_cast<const amqp_basic_return_t*>(method.decoded);
                returned = fmt::format("{} {}", back->reply_code, text_of(back->reply_text));
                break;
            }
            case AMQP_BASIC_ACK_METHOD:
                if (returned) return fail("the broker returned the message as unroutable: " + *returned);
                return {};
            case AMQP_BASIC_NACK_METHOD:
                return fail("the broker refused the message");
            case AMQP_CHANNEL_CLOSE_METHOD:
                return fail(c.connection().answer_close(c.id, method));
            default:
                break;
        }
    }
}

}  // namespace

Status AmqpConnection::publish_message(std::string_view routing_key, platform::ByteView payload,
                                       const MessageProperties& properties) const {
    auto encoded = EncodedProperties::encode(properties);
    if (!encoded) return std::unexpected(encoded.error());
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    return send_publish((*channel)->impl(), exchange_, routing_key, payload, *encoded);
}

Status AmqpConnection::publish_message_confirmed(std::string_view routing_key, platform::ByteView payload,
                                                 const MessageProperties& properties) const {
    auto encoded = EncodedProperties::encode(properties);
    if (!encoded) return std::unexpected(encoded.error());
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto& c = (*channel)->impl();
    amqp_confirm_select(c.state(), c.id);
    if (auto checked = c.check(amqp_get_rpc_reply(c.state())); !checked) return std::unexpected(checked.error());
    if (auto sent = send_publish(c, exchange_, routing_key, payload, *encoded); !sent) return sent;
    return await_confirmation(c);
}

}  // namespace common::amqp
