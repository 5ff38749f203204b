#include <amqp.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/amqp_internal.hpp"
#include "platform/runtime.hpp"

namespace common::amqp {

using detail::library_error_text;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

std::uint64_t now_steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          platform::MonotonicClock::now().time_since_epoch())
                                          .count());
}

constexpr std::string_view kConsumerClosed = "the consumer's channel is closed";

}  // namespace

// Shared by a delivery stream, its consuming thread and the ackers of its deliveries. The
// consuming thread reads the connection; an acker writes its settlement on it itself, under the
// same lock, instead of queuing it for that thread and waiting for it: the hand-off cost each
// delivery a wake-up of the consuming thread and two thread switches.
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

    // Writes the settlement frame. A write that fails breaks the connection: the consuming
    // thread is woken to end the stream with that failure.
    Status settle(std::uint64_t tag, bool is_ack, bool multiple, bool requeue) {
        std::lock_guard lock(mutex);
        if (channel == nullptr) return platform::fail_internal(std::string(kConsumerClosed));
        amqp_connection_state_t state = channel->state();
        const int status = is_ack ? amqp_basic_ack(state, channel->id, tag, multiple)
                                  : amqp_basic_nack(state, channel->id, tag, multiple, requeue);
        if (status != AMQP_STATUS_OK) {
            channel->connection().mark_broken(library_error_text(status));
            if (!settle_failure) settle_failure = library_error_text(status);
            wake();
            return platform::fail_internal(library_error_text(status));
        }
        last_sent_ms = now_steady_ms();
        return {};
    }

    // Sends basic.cancel once; the consuming thread reads the broker's confirmation.
    void cancel() {
        std::lock_guard lock(mutex);
        if (channel == nullptr || cancel_sent) return;
        cancel_sent = true;
        amqp_basic_cancel_t method{};
        method.consumer_tag = amqp_bytes_t{consumer_tag.size(), consumer_tag.data()};
        const int status = amqp_send_method(channel->state(), channel->id, AMQP_BASIC_CANCEL_METHOD, &method);
        if (status != AMQP_STATUS_OK) {
            channel->connection().mark_broken(library_error_text(status));
            if (!settle_failure) settle_failure = library_error_text(status);
        }
        last_sent_ms = now_steady_ms();
        wake();
    }

    // Guards the connection, and everything below, once the consuming thread runs.
    std::mutex mutex;
    // The consumer's channel while settlements may go out on it; none once the stream has
    // finished (its channel or connection closed, or a stop).
    BrokerChannel::Impl* channel = nullptr;
    std::optional<std::string> settle_failure;
    std::uint64_t last_sent_ms = 0;
    std::atomic<bool> stop_requested = false;
    std::string consumer_tag;
    bool cancel_sent = false;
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
    if (!consumer_) return platform::fail_internal("the delivery was already settled");
    auto consumer = std::move(consumer_);
    return consumer->settle(delivery_tag_, is_ack, multiple, requeue);
}

namespace {

using ItemSender = platform::Channel<Result<Delivery>>::Sender;

// The consuming thread: it reads the consumer's connection, under the consumer's lock, which the
// ackers take to write their settlements. It waits on the socket (and on the wake-up that a stop
// or a failed settlement sends) without the lock, so settlements go out while it waits, and it
// keeps the heartbeat going while both are quiet.
class ConsumerLoop {
public:
    ConsumerLoop(std::unique_ptr<BrokerChannel> channel, std::shared_ptr<ConsumerState> consumer, ItemSender items,
                 std::size_t max_body)
        : channel_(std::move(channel)), consumer_(std::move(consumer)), items_(std::move(items)), max_body_(max_body) {}

    void run() {
        auto& impl = channel_->impl();
        heartbeat_ms_ = static_cast<std::uint64_t>(amqp_get_heartbeat(impl.state())) * 1000;
        {
            std::lock_guard lock(consumer_->mutex);
            consumer_->channel = &impl;
            last_received_ms_ = consumer_->last_sent_ms = now_steady_ms();
        }
        while (!finished_ && !consumer_->stop_requested.load()) {
            {
                std::lock_guard lock(consumer_->mutex);
                take_settle_failure();
                if (finished_) break;
                if (amqp_frames_enqueued(impl.state()) || amqp_data_in_buffer(impl.state())) {
                    read_frames();
                    continue;
                }
            }
            wait_for_input();
        }
        // A stream whose reader went has no one to tell.
        if (failure_ && items_) (void)items_->send(std::unexpected(*failure_));
        {
            // Settlements from now on fail instead of writing on a channel that goes.
            std::lock_guard lock(consumer_->mutex);
            consumer_->channel = nullptr;
        }
        channel_.reset();  // closes the channel and hands the connection back (or drops it)
    }

private:
    // Under the consumer's lock.
    void finish(std::optional<std::string> failure) {
        if (finished_) return;
        finished_ = true;
        consumer_->channel = nullptr;
        if (failure) failure_ = Error(std::move(*failure), platform::ErrorCode::internal);
    }

    BrokerConnection& connection() { return channel_->impl().connection(); }
    amqp_connection_state_t state() { return channel_->impl().state(); }

    // Under the consumer's lock: a settlement that failed to write ends the stream with its failure.
    void take_settle_failure() {
        if (consumer_->settle_failure) finish(std::exchange(consumer_->settle_failure, std::nullopt));
    }

    // Waits for the broker or a wake-up without the lock, so that settlements go out meanwhile.
    void wait_for_input() {
        int socket = -1;
        {
            std::lock_guard lock(consumer_->mutex);
            socket = amqp_get_sockfd(state());
            if (socket < 0) {
                finish("the connection to the broker is closed");
                return;
            }
        }
        pollfd fds[2] = {{socket, POLLIN, 0}, {consumer_->wake_fd, POLLIN, 0}};
        int timeout = heartbeat_ms_ == 0 ? -1 : static_cast<int>(heartbeat_ms_ / 4);
        int ready = ::poll(fds, 2, timeout);
        const int wait_error = errno;
        if (fds[1].revents != 0) consumer_->clear_wake();
        std::lock_guard lock(consumer_->mutex);
        if (ready < 0 && wait_error != EINTR) {
            finish(fmt::format("could not wait for the broker: {}", std::strerror(wait_error)));
            return;
        }
        take_settle_failure();
        if (finished_) return;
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
        if (now - consumer_->last_sent_ms >= heartbeat_ms_ / 2) {
            amqp_frame_t heartbeat{};
            heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
            heartbeat.channel = 0;
            int status = amqp_send_frame(state(), &heartbeat);
            if (status != AMQP_STATUS_OK) {
                connection().mark_broken(library_error_text(status));
                finish(library_error_text(status));
                return;
            }
            consumer_->last_sent_ms = now;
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
            case AMQP_BASIC_CANCEL_OK_METHOD:
                // Our own cancel is confirmed: nothing more is delivered, so the items end, while
                // the channel stays open for the settlements of what was delivered.
                items_.reset();
                break;
            default:
                break;
        }
    }

    // The next frame of this channel; frames of others are absorbed on the way. None once the
    // stream has finished.
    std::optional<amqp_frame_t> next_channel_frame() {
        while (!finished_) {
            amqp_frame_t frame;
            int status = amqp_simple_wait_frame(state(), &frame);
            if (status != AMQP_STATUS_OK) {
                connection().mark_broken(library_error_text(status));
                finish(library_error_text(status));
                return std::nullopt;
            }
            if (frame.channel == channel_->id()) return frame;
            connection().absorb(frame);
            if (!connection().usable()) finish(connection().broken_reason());
        }
        return std::nullopt;
    }

    // The headers of a content header frame, of the kinds a FieldValue holds.
    static FieldTable read_headers(const amqp_frame_t& header) {
        FieldTable headers;
        const auto* properties = static_cast<const amqp_basic_properties_t*>(header.payload.properties.decoded);
        if (properties == nullptr || (properties->_flags & AMQP_BASIC_HEADERS_FLAG) == 0) return headers;
        const amqp_table_t& table = properties->headers;
        for (int i = 0; i < table.num_entries; ++i) {
            const amqp_table_entry_t& entry = table.entries[i];
            std::string key = detail::text_of(entry.key);
            const amqp_field_value_t& value = entry.value;
            switch (value.kind) {
                case AMQP_FIELD_KIND_BOOLEAN: headers.insert_or_assign(std::move(key), value.value.boolean != 0); break;
                case AMQP_FIELD_KIND_I8: headers.insert_or_assign(std::move(key), std::int64_t{value.value.i8}); break;
                case AMQP_FIELD_KIND_U8: headers.insert_or_assign(std::move(key), std::int64_t{value.value.u8}); break;
                case AMQP_FIELD_KIND_I16: headers.insert_or_assign(std::move(key), std::int64_t{value.value.i16}); break;
                case AMQP_FIELD_KIND_U16: headers.insert_or_assign(std::move(key), std::int64_t{value.value.u16}); break;
                case AMQP_FIELD_KIND_I32: headers.insert_or_assign(std::move(key), std::int64_t{value.value.i32}); break;
                case AMQP_FIELD_KIND_U32: headers.insert_or_assign(std::move(key), std::int64_t{value.value.u32}); break;
                case AMQP_FIELD_KIND_I64: headers.insert_or_assign(std::move(key), value.value.i64); break;
                case AMQP_FIELD_KIND_UTF8:
                case AMQP_FIELD_KIND_BYTES: headers.insert_or_assign(std::move(key), detail::text_of(value.value.bytes)); break;
                default: break;
            }
        }
        return headers;
    }

    // Reads the delivery's content header and body frames. A body whose header declares more
    // than the stream's cap is read and dropped frame by frame, never held: a burst of huge
    // messages costs the time to read them, not their size in memory. Each frame's buffers are
    // released as soon as its bytes are copied.
    void deliver(std::uint64_t delivery_tag) {
        auto header = next_channel_frame();
        if (!header) return;
        if (header->frame_type != AMQP_FRAME_HEADER) {
            connection().mark_broken("the broker sent a delivery without its content header");
            finish("the broker sent a delivery without its content header");
            return;
        }
        const std::uint64_t declared = header->payload.properties.body_size;
        // Copied out before the frame's buffers are released.
        FieldTable headers = read_headers(*header);
        amqp_maybe_release_buffers_on_channel(state(), channel_->id());
        const bool kept = declared <= max_body_;
        platform::Bytes body;
        if (kept) body.reserve(declared);
        std::uint64_t received = 0;
        while (received < declared) {
            auto frame = next_channel_frame();
            if (!frame) return;
            if (frame->frame_type != AMQP_FRAME_BODY) {
                connection().mark_broken("the broker sent a delivery shorter than its content header");
                finish("the broker sent a delivery shorter than its content header");
                return;
            }
            const amqp_bytes_t& fragment = frame->payload.body_fragment;
            received += fragment.len;
            if (kept) {
                const auto* begin = static_cast<const std::uint8_t*>(fragment.bytes);
                body.insert(body.end(), begin, begin + fragment.len);
            }
            amqp_maybe_release_buffers_on_channel(state(), channel_->id());
        }
        // With its reader gone, nobody takes the delivery.
        if (items_) (void)items_->send(Delivery{std::move(body), Acker(consumer_, delivery_tag), declared, std::move(headers)});
    }

    std::unique_ptr<BrokerChannel> channel_;
    std::shared_ptr<ConsumerState> consumer_;
    // None once the broker confirmed our cancel.
    std::optional<ItemSender> items_;
    const std::size_t max_body_;
    bool finished_ = false;
    std::optional<Error> failure_;
    std::uint64_t heartbeat_ms_ = 0;
    std::uint64_t last_received_ms_ = 0;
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

DeliveryStream::DeliveryStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeliveryStream::DeliveryStream(DeliveryStream&&) noexcept = default;
DeliveryStream& DeliveryStream::operator=(DeliveryStream&&) noexcept = default;
DeliveryStream::~DeliveryStream() = default;

std::optional<Result<Delivery>> DeliveryStream::next(std::stop_token stop) { return impl_->items.recv(stop); }

void DeliveryStream::cancel() { impl_->consumer->cancel(); }

Result<DeliveryStream> detail::start_delivery_stream(std::unique_ptr<BrokerChannel> channel, std::size_t max_body,
                                                     std::string consumer_tag) {
    auto consumer = std::make_shared<ConsumerState>();
    consumer->consumer_tag = std::move(consumer_tag);
    if (consumer->wake_fd < 0) return platform::fail_internal(fmt::format("could not create the consumer's wake-up: {}", std::strerror(errno)));
    auto [sender, receiver] = platform::Channel<Result<Delivery>>::create();
    auto impl = std::make_unique<DeliveryStream::Impl>(consumer, std::move(receiver));
    auto loop = std::make_shared<ConsumerLoop>(std::move(channel), consumer, std::move(sender), max_body);
    impl->thread = std::thread([loop = std::move(loop)] { loop->run(); });
    return DeliveryStream(std::move(impl));
}

}  // namespace common::amqp
