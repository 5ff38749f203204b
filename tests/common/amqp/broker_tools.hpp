#pragma once

// Tools for the broker tests: names of their own, rabbitmqctl against the test node, a user of
// their own (so a test can find and close exactly its own connections while others run), and a
// raw AMQP probe that looks at queues without going through the code under test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/amqp.hpp"
#include "tests/support/broker.hpp"

namespace broker_tools {

// A name no other test (or earlier run) uses.
std::string unique_name(const std::string& prefix);

// A loopback port nothing listens on (bound, then released).
int closed_port();

// Name of the test node, from QUILLON_TEST_RABBITMQ_NODE.
std::optional<std::string> test_node();

struct CtlResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs rabbitmqctl against the test node.
CtlResult rabbitmqctl(const std::vector<std::string>& args);
// Runs a list_* command with the JSON formatter and parses its rows.
nlohmann::json rabbitmqctl_list(const std::vector<std::string>& args);

// The URL with other credentials: the test node's host, port and virtual host.
std::string url_with_credentials(const std::string& url, const std::string& user, const std::string& password);

// The password in an amqp URL's user-info.
std::string password_of(const std::string& url);

// A broker user made for one test, with the given permissions; deleted afterwards.
// Whether a failed rabbitmqctl close only reports a connection that ended while being closed.
bool closing_connection_ended_normally(const CtlResult& result);

class TestUser {
public:
    TestUser(const std::string& broker_url, const std::string& configure = ".*", const std::string& write = ".*",
             const std::string& read = ".*");
    ~TestUser();

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    const std::string& url() const { return url_; }

    // The user's open connections as rabbitmqctl lists them (pid, timeout, ...).
    nlohmann::json connections() const;
    // Closes every connection of the user from the broker's side and waits until none of those
    // open before is listed.
    void close_connections() const;

private:
    std::string name_;
    std::string password_;
    std::string url_;
};

// How long a probe waits for the broker to route, requeue or deliver what a test expects. Long
// because a test ends the wait as soon as the condition holds, and on a loaded machine the broker
// and the service may fall seconds behind.
inline constexpr std::chrono::seconds kBrokerSettles{30};

// A raw AMQP connection for looking at the broker's state.
class Probe {
public:
    explicit Probe(const std::string& url);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Ready messages in the queue (passive declare).
    std::uint32_t message_count(const std::string& queue);
    // The count once it equals `expected`, or the last one seen after kBrokerSettles: the broker
    // routes and requeues asynchronously.
    std::uint32_t message_count_reaching(const std::string& queue, std::uint32_t expected);
    void declare_queue(const std::string& queue, bool durable, bool auto_delete = false);
    void declare_exchange(const std::string& exchange, const std::string& type);
    void bind(const std::string& queue, const std::string& exchange, const std::string& routing_key);
    void delete_queue(const std::string& queue);
    void delete_exchange(const std::string& exchange);
    // Starts an exclusive consumer on the queue (held until the probe is dropped).
    void consume_exclusively(const std::string& queue);

    struct Message {
        std::string body;
        std::string exchange;
        std::string routing_key;
        std::uint32_t property_flags = 0;
        std::optional<std::string> content_type;
        std::optional<std::string> message_id;
        std::optional<std::uint8_t> delivery_mode;
    };
    // Takes one message with basic.get (auto-acknowledged); nothing when the queue is empty.
    std::optional<Message> get(const std::string& queue);
    // As get, but waits up to kBrokerSettles for a message to arrive.
    std::optional<Message> get_waiting(const std::string& queue);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Queues and exchanges a test declared, deleted when the test ends.
class Cleanup {
public:
    explicit Cleanup(std::string url) : url_(std::move(url)) {}
    ~Cleanup();
    // A name of its own for an exchange or queue, deleted at the end.
    std::string new_exchange(const std::string& prefix) { return exchanges_.emplace_back(unique_name(prefix)); }
    std::string new_queue(const std::string& prefix) { return queues_.emplace_back(unique_name(prefix)); }

private:
    std::string url_;
    std::vector<std::string> queues_;
    std::vector<std::string> exchanges_;
};

// The next stream item, or timed_out when none came within `limit`.
struct NextItem {
    bool timed_out = false;
    std::optional<platform::Result<common::amqp::Delivery>> item;
};
NextItem next_within(common::amqp::DeliveryStream& stream, std::chrono::milliseconds limit);

// Reads `expected` deliveries, each waited for up to kBrokerSettles, then any further ones until
// none arrives for `quiet` (a window for deliveries that should not come); each must be a delivery.
std::vector<common::amqp::Delivery> drain_deliveries(common::amqp::DeliveryStream& stream, std::size_t expected,
                                                      std::chrono::milliseconds quiet);

}  // namespace broker_tools

// Fails (or skips when run by hand) unless the test node's name is known, for tests that need rabbitmqctl.
#define QUILLON_REQUIRE_NODE()                                                                       \
    do {                                                                                            \
        if (!::broker_tools::test_node()) {                                                        \
            if (::test_support::running_under_ctest()) {                                           \
                FAIL() << "QUILLON_TEST_RABBITMQ_NODE is not set; run the tests with scripts/test.sh"; \
            }                                                                                       \
            GTEST_SKIP() << "QUILLON_TEST_RABBITMQ_NODE is not set";                               \
        }                                                                                           \
    } while (0)
