#include "common/amqp.hpp"

#include <amqp.h>
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "common/amqp_internal.hpp"
#include "platform/http.hpp"

namespace common::amqp {

using detail::bytes_of;
using detail::library_error_text;
using detail::text_of;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// A field table in the client's wire representation. Keys and texts point into the FieldTable
// it was built from, which must outlive it.
class EncodedTable {
public:
    static Result<EncodedTable> encode(const FieldTable& table) {
        EncodedTable encoded;
        encoded.entries_.reserve(table.size());
        for (const auto& [key, value] : table) {
            if (key.size() > 255) return platform::fail_internal(fmt::format("the field table key '{}' is longer than 255 bytes", key));
            amqp_table_entry_t entry{};
            entry.key = bytes_of(std::string_view(key));
            if (const bool* flag = std::get_if<bool>(&value)) {
                entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
                entry.value.value.boolean = *flag ? 1 : 0;
            } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
                entry.value.kind = AMQP_FIELD_KIND_I64;
                entry.value.value.i64 = *number;
            } else {
                entry.value.kind = AMQP_FIELD_KIND_UTF8;
                entry.value.value.bytes = bytes_of(std::string_view(std::get<std::string>(value)));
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

}  // namespace

BrokerChannel::BrokerChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrokerChannel::~BrokerChannel() = default;
std::uint16_t BrokerChannel::id() const { return impl_->id; }
std::uint64_t BrokerChannel::connection_serial() const { return impl_->lease.connection().serial(); }

// ---------------------------------------------------------------------------------------------
// AmqpConnection

Result<BrokerAddress> parse_broker_url(std::string_view url) {
    // The library parses in place, so it is handed a copy.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        return platform::fail_internal("is not an amqp or amqps URL (amqp://user:password@host:port/vhost)");
    }
    // The library fills in "localhost" for a URL without a host: the text itself must name one.
    if (info.host == nullptr || info.host[0] == '\0' || platform::url_host(url).empty()) {
        return platform::fail_internal("names no host");
    }
    return BrokerAddress{info.ssl != 0, info.host, info.port, info.vhost == nullptr ? "" : info.vhost};
}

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

Result<DeliveryStream> AmqpConnection::get_consumer(std::uint16_t prefetch_count, std::size_t max_body) const {
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto& c = (*channel)->impl();
    amqp_basic_qos(c.state(), c.id, /*prefetch_size=*/0, prefetch_count, /*global=*/0);
    if (auto checked = c.check(amqp_get_rpc_reply(c.state())); !checked) return std::unexpected(checked.error());
    const amqp_basic_consume_ok_t* consuming =
        amqp_basic_consume(c.state(), c.id, bytes_of(std::string_view(queue_)), amqp_empty_bytes, /*no_local=*/0,
                           /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
    if (auto checked = c.check(amqp_get_rpc_reply(c.state())); !checked) return std::unexpected(checked.error());
    std::string consumer_tag;
    if (consuming != nullptr) {
        consumer_tag.assign(static_cast<const char*>(consuming->consumer_tag.bytes), consuming->consumer_tag.len);
    }
    return detail::start_delivery_stream(std::move(*channel), max_body, std::move(consumer_tag));
}

namespace {

Status send_publish(BrokerChannel::Impl& c, std::string_view exchange, std::string_view routing_key,
                    platform::ByteView payload, EncodedProperties& properties) {
    int status = amqp_basic_publish(c.state(), c.id, bytes_of(exchange), bytes_of(routing_key), /*mandatory=*/1,
                                    /*immediate=*/0, properties.get(), bytes_of(payload));
    if (status != AMQP_STATUS_OK) {
        c.connection().mark_broken(library_error_text(status));
        return platform::fail_internal(library_error_text(status));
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
            return platform::fail_internal(library_error_text(status));
        }
        if (frame.channel != c.id) {
            c.connection().absorb(frame);
            if (!c.connection().usable()) return platform::fail_internal(c.connection().broken_reason());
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
                if (returned) return platform::fail_internal("the broker returned the message as unroutable: " + *returned);
                return {};
            case AMQP_BASIC_NACK_METHOD:
                return platform::fail_internal("the broker refused the message");
            case AMQP_CHANNEL_CLOSE_METHOD:
                return platform::fail_internal(c.connection().answer_close(c.id, method));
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
