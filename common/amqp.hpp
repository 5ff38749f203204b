#pragma once

// The service's only way to the AMQP 0-9-1 broker: a lazily filled pool of connections per
// endpoint, a fresh channel per operation, declarations, bindings, consumption with manual
// acknowledgement and publication. Nothing here logs or retries; every failure comes back as
// an error value.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace common::amqp {

// A field table value: booleans, signed 64-bit integers and texts (sent as long strings).
using FieldValue = std::variant<bool, std::int64_t, std::string>;

// An AMQP field table (keys are short strings of at most 255 bytes).
using FieldTable = std::map<std::string, FieldValue, std::less<>>;

struct ExchangeKind {
    enum class Kind { Direct, Fanout, Headers, Topic, Custom };

    Kind kind = Kind::Direct;
    std::string custom;  // the declared type of a Custom kind, used unchanged

    static ExchangeKind direct() { return {Kind::Direct, {}}; }
    static ExchangeKind fanout() { return {Kind::Fanout, {}}; }
    static ExchangeKind headers() { return {Kind::Headers, {}}; }
    static ExchangeKind topic() { return {Kind::Topic, {}}; }
    static ExchangeKind custom_kind(std::string text) { return {Kind::Custom, std::move(text)}; }
};

// Where a broker URL points, without its credentials: what a start-up line may show.
struct BrokerAddress {
    bool tls = false;  // amqps
    std::string host;
    int port = 0;
    std::string vhost;
};

// Reads an amqp or amqps URL as the connections read it. Fails, quoting nothing of the URL
// (its password is secret), when it is not one or names no host.
platform::Result<BrokerAddress> parse_broker_url(std::string_view url);

// The exchange type text sent in exchange.declare.
std::string_view exchange_kind_text(const ExchangeKind& kind);

// The AMQP basic properties; an absent one is not sent.
struct MessageProperties {
    std::optional<std::string> content_type;
    std::optional<std::string> content_encoding;
    std::optional<FieldTable> headers;
    std::optional<std::uint8_t> delivery_mode;
    std::optional<std::uint8_t> priority;
    std::optional<std::string> correlation_id;
    std::optional<std::string> reply_to;
    std::optional<std::string> expiration;
    std::optional<std::string> message_id;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> type;
    std::optional<std::string> user_id;
    std::optional<std::string> app_id;
    std::optional<std::string> cluster_id;
};

struct AckOptions {
    bool multiple = false;
};

struct NackOptions {
    bool multiple = false;
    bool requeue = false;
};

struct ConsumerState;

// Settles one delivery on the consumer channel it arrived on. The call writes the frame itself,
// under the lock the consuming thread reads the connection with, and returns once it is written
// or failed to be. One use: a delivery settled once is not sent
// again (a second settlement of one tag would make the broker close the channel).
class Acker {
public:
    Acker(std::shared_ptr<ConsumerState> consumer, std::uint64_t delivery_tag);
    Acker(Acker&& other) noexcept;
    Acker& operator=(Acker&& other) noexcept;
    Acker(const Acker&) = delete;
    Acker& operator=(const Acker&) = delete;
    ~Acker();

    platform::Status ack(AckOptions options = {});
    platform::Status nack(NackOptions options = {});

    std::uint64_t delivery_tag() const { return delivery_tag_; }

private:
    platform::Status settle(bool is_ack, bool multiple, bool requeue);

    std::shared_ptr<ConsumerState> consumer_;
    std::uint64_t delivery_tag_ = 0;
};

struct Delivery {
    platform::Bytes data;
    Acker acker;
    // The body size the content header declared: data's size, unless the body was larger than
    // the stream's cap; such a body is read and dropped, never held, and data is empty.
    std::uint64_t body_size = 0;
    // The message's headers of the kinds a FieldValue holds (booleans, integers, texts); headers
    // of other kinds are left out.
    FieldTable headers = {};
};

// The deliveries of one consumer. next() yields a delivery or an error; it gives nothing once
// the consumer's channel or connection has closed (a failure is reported as one error first).
// Dropping the stream closes its channel and stops its consuming thread.
class DeliveryStream {
public:
    struct Impl;
    explicit DeliveryStream(std::unique_ptr<Impl> impl);
    DeliveryStream(DeliveryStream&&) noexcept;
    DeliveryStream& operator=(DeliveryStream&&) noexcept;
    ~DeliveryStream();

    // Waits for the next item; also gives nothing when `stop` is requested.
    std::optional<platform::Result<Delivery>> next(std::stop_token stop = {});

    // Asks the broker to stop delivering to this consumer (basic.cancel). The deliveries it sent
    // before are still read and handed out; once it confirms, next() gives nothing. The channel
    // stays open for the settlements of what was delivered until the stream is dropped. Safe to
    // call from any thread, more than once.
    void cancel();

private:
    std::unique_ptr<Impl> impl_;
};

struct ConnectionPool;

// A channel opened for one operation; closed (without waiting for the broker) when dropped.
// While it exists it holds its connection: the AMQP client is not thread-safe, so a connection
// carries one operation's protocol exchange at a time.
class BrokerChannel {
public:
    ~BrokerChannel();
    BrokerChannel(const BrokerChannel&) = delete;
    BrokerChannel& operator=(const BrokerChannel&) = delete;

    std::uint16_t id() const;
    // Which of its pool's connections carries the channel (numbered in order of opening).
    std::uint64_t connection_serial() const;

    struct Impl;
    explicit BrokerChannel(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// "host:port" of a broker URL, for texts that name a broker (never its credentials or vhost);
// nullopt when the URL is not a valid amqp or amqps URL.
std::optional<std::string> broker_origin(std::string_view url);

// One broker endpoint with the names of the exchange and the queue it works on. Copies share
// the connection pool; dropping the last copy closes the idle connections.
class AmqpConnection {
public:
    // Builds the pool without contacting the broker; a wrong URL shows at the first operation.
    static platform::Result<AmqpConnection> create(std::string url, std::optional<std::string> exchange,
                                                   std::optional<std::string> queue);

    const std::string& exchange() const { return exchange_; }
    const std::string& queue() const { return queue_; }

    platform::Result<std::unique_ptr<BrokerChannel>> get_channel() const;

    platform::Status create_exchange(const ExchangeKind& kind, const FieldTable& arguments) const;
    platform::Status create_queue(const FieldTable& arguments) const;
    platform::Status bind_queue(std::string_view routing_key, const FieldTable& arguments) const;
    // Bodies larger than `max_body` are delivered without their bytes (see Delivery).
    platform::Result<DeliveryStream> get_consumer(std::uint16_t prefetch_count,
                                                  std::size_t max_body = std::numeric_limits<std::size_t>::max()) const;

    // Waits only until the frames are written; the broker's acceptance is not awaited.
    platform::Status publish_message(std::string_view routing_key, platform::ByteView payload,
                                     const MessageProperties& properties) const;
    // Publishes on a channel in confirm mode and succeeds only once the broker has acknowledged
    // the message; a negative acknowledgement, a returned (unroutable) message or a closed
    // channel is a failure. For messages that must not be lost, e.g. a request put back on its
    // queue before the delivery that carried it is acknowledged.
    platform::Status publish_message_confirmed(std::string_view routing_key, platform::ByteView payload,
                                               const MessageProperties& properties) const;

    // The most connections one pool holds: twice the logical processors.
    static std::size_t pool_limit();

private:
    AmqpConnection(std::string exchange, std::string queue, std::shared_ptr<ConnectionPool> pool);

    std::string exchange_;
    std::string queue_;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace common::amqp
