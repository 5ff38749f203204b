/*
 * Opens one AMQP connection and uses it to declare exchanges, consume from short-lived queues,
 * count a queue's consumers and publish. A link exists only once the login and both channels
 * stand; from then on a single State holds the connection, and its destructor closes it.
 * Synchronous calls send a method and then ask State::check for the verdict, which has to come
 * before the reply is read. Watching and publishing share one channel while probes use another,
 * and next() hands out deliveries from all watched queues, told apart by consumer tag. The two
 * free functions at the end combine these calls to get ready for publishing.
 */
#include "tools/sandbox/broker_link.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace sandbox {

// Kept behind a pointer so that the header needs nothing from amqp.h.
struct BrokerLink::State {
    amqp_connection_state_t connection = nullptr;
    amqp_channel_t channel = 1;  // declarations, watching queues and publishing
    // Passive declares: the broker closes the channel of one that finds no queue, and the
    // watching consumers must not go with it.
    amqp_channel_t probe_channel = 2;
    std::string where;  // host:port, for error texts

    // Also cleans up after a connect() that gave up halfway, since the connection is stored here
    // before the socket is opened. Destroying the connection frees its socket too.
    ~State() {
        if (!connection) return;
        amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(connection);
    }

    // The reply of the last synchronous call as an error, or success.
    platform::Status check(const char* what) { return check(what, channel); }

    // Takes the channel by reference because a refused call costs the channel: the broker closes
    // it, and `on` is changed to the number of its replacement. The caller still gets the refusal
    // as an error, but its next call on that channel can work. Consumers of a closed channel are
    // not brought back.
    platform::Status check(const char* what, amqp_channel_t& on) {
        const auto reply = amqp_get_rpc_reply(connection);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
        // Stays as the cause when the reply carries no better one, such as a close of the whole
        // connection.
        std::string cause = "broker refused";
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) cause = amqp_error_string2(reply.library_error);
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
            // The reply text is counted bytes without a terminating null, so its length has to be
            // passed.
            cause = std::string(static_cast<const char*>(close->reply_text.bytes), close->reply_text.len);
            // The protocol wants the close confirmed before the channel counts as closed on both
            // sides.
            amqp_channel_close_ok_t ok{};
            amqp_send_method(connection, on, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            // Picks a number above both channels, so it never collides with the other one. With
            // channels 1 and 2, a failed probe moves the probe channel to 3 and the next failure
            // moves it to 4, while channel 1 keeps its consumers.
            on = std::max(channel, probe_channel) + 1;
            amqp_channel_open(connection, on);
        }
        return platform::fail_due_to(fmt::format("{} on the broker at {}", what, where), cause, platform::ErrorCode::internal);
    }
};

BrokerLink::BrokerLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it.
BrokerLink::BrokerLink(BrokerLink&&) noexcept = default;
BrokerLink& BrokerLink::operator=(BrokerLink&&) noexcept = default;
BrokerLink::~BrokerLink() = default;

platform::Result<BrokerLink> BrokerLink::connect(const std::string& url) {
    // The parser writes into the text it is given and leaves `info` pointing into it, so this copy
    // must live until the login is done.
    std::vector<char> text(url.begin(), url.end());
    text.push_back('\0');
    amqp_connection_info info{};
    if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) return platform::fail_internal("The broker URL does not parse");
    auto state = std::make_unique<State>();
    // Copied out of `info`, as later error texts need it after the parsed URL is gone.
    state->where = fmt::format("{}:{}", info.host, info.port);
    state->connection = amqp_new_connection();
    // The socket belongs to the connection, so no path here frees it.
    auto* socket = amqp_tcp_socket_new(state->connection);
    if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
        return platform::fail_internal("Cannot reach the broker at " + state->where);
    }
    // No heartbeats: the library sends them only while it waits, and a busy stream of events
    // would starve them until the broker drops the connection.
    const auto login = amqp_login(state->connection, info.vhost, 0, 131072, /*heartbeat=*/0, AMQP_SASL_METHOD_PLAIN,
                                  info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return platform::fail_internal("The broker at " + state->where + " refused the login");
    amqp_channel_open(state->connection, state->channel);
    if (auto opened = state->check("Opening a channel"); !opened) return std::unexpected(opened.error());
    amqp_channel_open(state->connection, state->probe_channel);
    if (auto opened = state->check("Opening a channel", state->probe_channel); !opened) {
        return std::unexpected(opened.error());
    }
    return BrokerLink(std::move(state));
}

// A file that cannot be opened gets no error of its own: its text stays empty, and connect() then
// reports a URL that does not parse.
platform::Result<BrokerLink> BrokerLink::connect_with_url_file(const std::string& url_file) {
    std::ifstream in(url_file);
    std::stringstream text;
    text << in.rdbuf();
    std::string url = text.str();
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    return connect(url);
}

// Declaring an exchange that already exists with the same settings changes nothing. With different
// settings the broker refuses and closes the channel, which check() replaces.
platform::Status BrokerLink::declare_exchange(const std::string& exchange, const std::string& type) {
    amqp_exchange_declare(state_->connection, state_->channel, amqp_cstring_bytes(exchange.c_str()),
                          amqp_cstring_bytes(type.c_str()), /*passive=*/0, /*durable=*/1, /*auto_delete=*/0,
                          /*internal=*/0, amqp_empty_table);
    return state_->check("Declaring an exchange");
}

platform::Result<std::string> BrokerLink::watch(const std::string& exchange, const std::string& routing_key) {
    // The empty name lets the broker choose a unique one. Being exclusive and auto-deleted, the
    // queue goes away with this connection.
    auto* declared = amqp_queue_declare(state_->connection, state_->channel, amqp_empty_bytes, /*passive=*/0,
                                        /*durable=*/0, /*exclusive=*/1, /*auto_delete=*/1, amqp_empty_table);
    if (auto ok = state_->check("Declaring a watching queue"); !ok) return std::unexpected(ok.error());
    // The name in the reply lives in the library's buffers, so it is copied for the two calls
    // below.
    const amqp_bytes_t queue = amqp_bytes_malloc_dup(declared->queue);
    amqp_queue_bind(state_->connection, state_->channel, queue, amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(routing_key.c_str()), amqp_empty_table);
    // Kept in a variable instead of returning at once, so that the copied queue name is freed on
    // the failure paths too.
    auto bound = state_->check("Binding a watching queue");
    std::string tag;
    if (bound) {
        // The empty tag has the broker generate one. With no_ack set, a message counts as handled
        // once it is sent, which is why next() never acknowledges.
        auto* consuming = amqp_basic_consume(state_->connection, state_->channel, queue, amqp_empty_bytes, /*no_local=*/0,
                                             /*no_ack=*/1, /*exclusive=*/1, amqp_empty_table);
        bound = state_->check("Consuming a watching queue");
        if (bound) tag.assign(static_cast<const char*>(consuming->consumer_tag.bytes), consuming->consumer_tag.len);
    }
    amqp_bytes_free(queue);
    if (!bound) return std::unexpected(bound.error());
    return tag;
}

// Any failed probe gives none, whether the queue is missing or the connection is broken. A missing
// queue also costs the probe channel, which check() replaces.
std::optional<std::uint32_t> BrokerLink::consumers(const std::string& queue) {
    auto* declared = amqp_queue_declare(state_->connection, state_->probe_channel, amqp_cstring_bytes(queue.c_str()),
                                        /*passive=*/1, 0, 0, 0, amqp_empty_table);
    if (!state_->check("Looking at the intake queue", state_->probe_channel)) return std::nullopt;
    // Read only after the check, since `declared` is null when the call failed.
    return declared->consumer_count;
}

// Success means the message was handed to the connection, not that a queue took it: no
// confirmation is requested, and without `mandatory` the broker silently drops a message that
// matches no binding.
platform::Status BrokerLink::publish(const std::string& exchange, const std::string& routing_key, const std::string& body,
                                     bool persistent) {
    amqp_basic_properties_t properties{};
    // A property is sent only when its flag is set; without this the broker would not see the
    // delivery mode.
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = persistent ? AMQP_DELIVERY_PERSISTENT : AMQP_DELIVERY_NONPERSISTENT;
    // The cast only satisfies the library's type. The bytes are not copied here, so `body` must
    // live through the call.
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    const int status = amqp_basic_publish(state_->connection, state_->channel, amqp_cstring_bytes(exchange.c_str()),
                                          amqp_cstring_bytes(routing_key.c_str()), /*mandatory=*/0, /*immediate=*/0,
                                          &properties, bytes);
    // Publishing has no reply from the broker, so the verdict is the call's own status and not
    // check().
    if (status != AMQP_STATUS_OK) {
        return platform::fail_due_to("Publishing a request to the broker at " + state_->where, amqp_error_string2(status),
                                     platform::ErrorCode::internal);
    }
    return {};
}

// Three outcomes: a message, an empty optional when nothing came or only news did, and an error
// when the connection can no longer be used. Callers should loop on the empty one.
platform::Result<std::optional<BrokerMessage>> BrokerLink::next(std::chrono::milliseconds wait) {
    // Lets the library reuse memory of earlier replies, which would otherwise pile up over a long
    // watch. Pointers into those replies are invalid afterwards.
    amqp_maybe_release_buffers(state_->connection);
    // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval timeout{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                    .tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    amqp_envelope_t envelope{};
    const auto reply = amqp_consume_message(state_->connection, &envelope, &timeout, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
        return std::optional<BrokerMessage>{};
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // Something other than a delivery: the broker blocking or unblocking publishers while
        // it is short of memory is only news; a closed channel or connection ends the watch.
        amqp_frame_t frame{};
        // Reading the frame also takes it off the queue; left there, the next call would stop at
        // it again.
        if (amqp_simple_wait_frame(state_->connection, &frame) == AMQP_STATUS_OK && frame.frame_type == AMQP_FRAME_METHOD &&
            (frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD ||
             frame.payload.method.id == AMQP_CONNECTION_UNBLOCKED_METHOD || frame.payload.method.id == AMQP_BASIC_ACK_METHOD)) {
            return std::optional<BrokerMessage>{};
        }
        return platform::fail_internal("The broker at " + state_->where + " closed the sandbox's channel or connection");
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        return platform::fail_due_to("The sandbox's connection to the broker at " + state_->where + " failed",
                                     reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                         ? amqp_error_string2(reply.library_error)
                                         : "the broker closed it", platform::ErrorCode::internal);
    }
    // Both strings are copied by length, and this must happen before the envelope that owns the
    // bytes is destroyed.
    BrokerMessage message{
        .consumer_tag = std::string(static_cast<const char*>(envelope.consumer_tag.bytes), envelope.consumer_tag.len),
        .body = std::string(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len)};
    amqp_destroy_envelope(&envelope);
    return std::optional<BrokerMessage>{std::move(message)};
}

// Declares before it watches, because binding a queue to an exchange that does not exist is
// refused.
platform::Result<ServiceWatch> watch_service(BrokerLink& link, const std::string& checkpoint_exchange,
                                             const std::string& completion_exchange) {
    if (auto ok = link.declare_exchange(checkpoint_exchange, "fanout"); !ok) return std::unexpected(ok.error());
    if (auto ok = link.declare_exchange(completion_exchange, "direct"); !ok) return std::unexpected(ok.error());
    // A fanout exchange ignores the routing key, so an empty one receives everything.
    auto checkpoint_tag = link.watch(checkpoint_exchange, "");
    if (!checkpoint_tag) return std::unexpected(checkpoint_tag.error());
    auto completion_tag = link.watch(completion_exchange, "900");
    if (!completion_tag) return std::unexpected(completion_tag.error());
    return ServiceWatch{std::move(*checkpoint_tag), std::move(*completion_tag)};
}

// Polls every 200 ms and counts a missing queue as 0 consumers. The deadline is looked at only
// after a probe falls short, so there is at least one probe even with `within` at zero.
platform::Status wait_for_consumers(BrokerLink& link, const std::string& queue, std::size_t consumers,
                                    std::chrono::seconds within) {
    const auto ready_by = std::chrono::steady_clock::now() + within;
    while (link.consumers(queue).value_or(0) < consumers) {
        if (std::chrono::steady_clock::now() > ready_by) {
            return platform::fail_internal(fmt::format("The intake queue did not get {} consumers within {} s", consumers,
                                              within.count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

}  // namespace sandbox
