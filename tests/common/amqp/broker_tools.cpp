/*
 * Works on the test broker from two sides: by running rabbitmqctl against the configured node, and
 * through a raw rabbitmq-c connection that bypasses the client under test. Many helpers record a
 * non-fatal test failure and return a neutral value such as an empty array, zero or nothing, so
 * the calling test goes on to its own assertions. A temporary user's credentials are spliced into
 * the broker URL, which lets its connections be found and closed by user name. Reads from a
 * delivery stream are bounded by a timer thread that asks the stream to stop.
 */
#include "tests/common/amqp/broker_tools.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace broker_tools {

namespace {

// Splits each entry at its first '=', so "A=b=c" gives A the value "b=c"; an entry without '=' is
// left out.
std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return env;
}

// Borrows the string's storage without copying, so the string must outlive the library call. The
// cast is needed because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t bytes(const std::string& text) { return {text.size(), const_cast<char*>(text.data())}; }

// Copies by length, as AMQP bytes carry no terminating null; the copy stays valid after the
// library releases its buffers.
std::string text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

}  // namespace

// The pid separates processes running at the same time, the random salt separates runs that happen
// to get the same pid, and the counter separates names within a process: "q" may give
// "q-4242-31337-0" and then "q-4242-31337-1".
std::string unique_name(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(salt % 100000) + "-" +
           std::to_string(counter++);
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zero initialisation, which asks the kernel to pick a free one;
    // getsockname then reads back which it picked.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::optional<std::string> test_node() {
    const char* node = std::getenv("QUILLON_TEST_RABBITMQ_NODE");
    // A variable that is set but empty counts as unset.
    if (node == nullptr || *node == '\0') return std::nullopt;
    return std::string(node);
}

// A non-zero exit status is returned without failing the test, because the caller may accept it,
// as close_connections does. Without a node name an empty one is passed on, so a test should go
// through QUILLON_REQUIRE_NODE first.
CtlResult rabbitmqctl(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-n", test_node().value_or("")};
    full.insert(full.end(), args.begin(), args.end());
    auto run = test_support::run_process("/usr/sbin/rabbitmqctl", full, current_environment(),
                                         std::chrono::seconds(120));
    return {run.exit_status, run.out, run.err};
}

nlohmann::json rabbitmqctl_list(const std::vector<std::string>& args) {
    std::vector<std::string> full = args;
    // The options go right behind the command name: {"list_queues", "name"} becomes
    // {"list_queues", "-q", "--formatter", "json", "name"}. This needs at least the command in
    // `args`. -q keeps informational lines out of the output, which would break the parse.
    full.insert(full.begin() + 1, {"-q", "--formatter", "json"});
    auto result = rabbitmqctl(full);
    if (result.exit_status != 0) {
        ADD_FAILURE() << "rabbitmqctl " << args.front() << " failed: " << result.err;
        return nlohmann::json::array();
    }
    // The last argument turns exceptions off, so malformed output comes back as a discarded value
    // and is reported with its text.
    auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "rabbitmqctl " << args.front() << " printed no JSON: " << result.out;
        return nlohmann::json::array();
    }
    return parsed;
}

std::string url_with_credentials(const std::string& url, const std::string& user, const std::string& password) {
    auto scheme_end = url.find("://");
    auto authority = scheme_end + 3;
    auto path = url.find('/', authority);
    // Searches backwards from the path, so an '@' behind the host is ignored; without a path the
    // search covers the whole URL.
    auto at = url.rfind('@', path);
    auto host_start = (at != std::string::npos && at >= authority) ? at + 1 : authority;
    return url.substr(0, authority) + user + ":" + password + "@" + url.substr(host_start);
}

std::string password_of(const std::string& url) {
    auto authority = url.find("://") + 3;
    auto at = url.rfind('@', url.find('/', authority));
    auto colon = url.find(':', authority);
    if (at == std::string::npos || colon == std::string::npos || colon > at) return "";
    return url.substr(colon + 1, at - colon - 1);
}

TestUser::TestUser(const std::string& broker_url, const std::string& configure, const std::string& write,
                   const std::string& read)
    : name_(unique_name("user")), password_(unique_name("pw")) {
    url_ = url_with_credentials(broker_url, name_, password_);
    auto added = rabbitmqctl({"add_user", name_, password_});
    EXPECT_EQ(added.exit_status, 0) << added.err;
    // A new user can do nothing in a virtual host until permissions are set there. The three
    // values are regular expressions matched against resource names, and they apply to "/" alone.
    auto permitted = rabbitmqctl({"set_permissions", "-p", "/", name_, configure, write, read});
    EXPECT_EQ(permitted.exit_status, 0) << permitted.err;
}

TestUser::~TestUser() { rabbitmqctl({"delete_user", name_}); }

nlohmann::json TestUser::connections() const {
    // The table form: close_connection takes the pid as printed there, not as JSON prints it.
    auto listed = rabbitmqctl({"list_connections", "-q", "user", "pid", "timeout"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    nlohmann::json mine = nlohmann::json::array();
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string user;
        std::string pid;
        int timeout = -1;
        // Lines that do not hold two words and a number are skipped, such as a heading "user pid
        // timeout", whose third word does not parse as an integer. Connections of other users are
        // filtered out here.
        if (!(fields >> user >> pid >> timeout) || user != name_) continue;
        mine.push_back({{"pid", pid}, {"timeout", timeout}});
    }
    return mine;
}

bool closing_connection_ended_normally(const CtlResult& result) {
    // rabbitmqctl calls each connection process to close it; one that ends while that call is
    // under way (it is closing, as asked) makes the call exit with reason `normal`, and the
    // command fails with status 69 though the connection is gone.
    return result.exit_status != 0 && result.err.find("{:normal, {:gen_server, :call,") != std::string::npos;
}

void TestUser::close_connections() const {
    // One command for all of them: each rabbitmqctl call starts a VM of its own, which on a busy
    // machine takes seconds.
    const nlohmann::json before = connections();
    auto closed = rabbitmqctl({"close_all_user_connections", name_, "closed by the test"});
    if (closed.exit_status != 0 && !closing_connection_ended_normally(closed)) {
        ADD_FAILURE() << "rabbitmqctl close_all_user_connections failed (status " << closed.exit_status
                      << "): " << closed.err;
        return;
    }
    // The outcome, not the command's status, says whether the connections are closed: none of
    // those open before is listed any more (a client may already have opened a new one).
    const auto none_of_before_listed = [&] {
        // Lists the connections afresh on each try. A client that reconnected shows up under a new
        // pid and so does not match; with no connection open before, the condition holds at once.
        for (const auto& listed : connections()) {
            for (const auto& old : before) {
                if (listed["pid"] == old["pid"]) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(test_support::eventually(none_of_before_listed, kBrokerSettles))
        << "a connection open before the close is still listed: " << connections().dump();
}

// --- Probe ----------------------------------------------------------------------------------

struct Probe::State {
    // Stays null when the URL does not parse, which tells the destructor that there is nothing to
    // close.
    amqp_connection_state_t connection = nullptr;
    // AMQP reserves channel 0 for the connection itself, so numbering starts at 1.
    amqp_channel_t next_channel = 1;

    // Each call on a channel of its own, so a refusal does not spoil the next call.
    amqp_channel_t open_channel() {
        amqp_channel_t channel = next_channel++;
        amqp_channel_open(connection, channel);
        // rabbitmq-c keeps the outcome of a synchronous call in the connection, so it has to be
        // fetched before the next call replaces it.
        check(amqp_get_rpc_reply(connection), "channel.open");
        return channel;
    }

    // Library errors and refusals by the broker both count as failures. A refusal usually closes
    // the channel, which is why callers return without using it further.
    bool check(const amqp_rpc_reply_t& reply, const char* what) {
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
        ADD_FAILURE() << "probe " << what << " failed (reply type " << reply.reply_type << ")";
        return false;
    }
};

Probe::Probe(const std::string& url) : state_(std::make_unique<State>()) {
    // amqp_parse_url writes terminators into the text and leaves `info` pointing into it, so it
    // needs a writable copy that lives until the login is done.
    std::string buffer = url;
    amqp_connection_info info;
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        ADD_FAILURE() << "probe: bad URL";
        return;
    }
    state_->connection = amqp_new_connection();
    // The socket belongs to the connection and is freed with it.
    amqp_socket_t* socket = amqp_tcp_socket_new(state_->connection);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
        ADD_FAILURE() << "probe: cannot connect";
        return;
    }
    // Heartbeat 0 turns heartbeats off: the probe talks to the broker only inside its calls, so an
    // idle probe could not answer them.
    state_->check(amqp_login(state_->connection, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                             info.password),
                  "login");
}

Probe::~Probe() {
    if (state_->connection == nullptr) return;
    // Also ends channels left open, such as the one that consume_exclusively keeps or those of
    // failed calls.
    amqp_connection_close(state_->connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_->connection);
}

std::uint32_t Probe::message_count(const std::string& queue) {
    auto channel = state_->open_channel();
    // The 1 makes the declaration passive, so a missing queue is not created but refused. That
    // records a test failure and returns 0, so a zero means an empty queue only if the check
    // passed.
    auto* ok = amqp_queue_declare(state_->connection, channel, bytes(queue), 1, 0, 0, 0, amqp_empty_table);
    if (!state_->check(amqp_get_rpc_reply(state_->connection), "passive queue.declare") || ok == nullptr) return 0;
    // The reply lies in memory the library owns, so the count is copied before the channel is
    // closed.
    std::uint32_t count = ok->message_count;
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
    return count;
}

std::uint32_t Probe::message_count_reaching(const std::string& queue, std::uint32_t expected) {
    const auto give_up = std::chrono::steady_clock::now() + kBrokerSettles;
    std::uint32_t count = message_count(queue);
    // Giving up is not reported here; the caller has to compare the returned count with the
    // expected one.
    while (count != expected && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        count = message_count(queue);
    }
    return count;
}

void Probe::declare_queue(const std::string& queue, bool durable, bool auto_delete) {
    auto channel = state_->open_channel();
    // Declared as not exclusive, as an exclusive queue would be closed to other connections,
    // including those of the code under test.
    amqp_queue_declare(state_->connection, channel, bytes(queue), 0, durable, 0, auto_delete, amqp_empty_table);
    state_->check(amqp_get_rpc_reply(state_->connection), "queue.declare");
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
}

void Probe::declare_exchange(const std::string& exchange, const std::string& type) {
    auto channel = state_->open_channel();
    amqp_exchange_declare(state_->connection, channel, bytes(exchange), bytes(type), 0, 1, 0, 0, amqp_empty_table);
    state_->check(amqp_get_rpc_reply(state_->connection), "exchange.declare");
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
}

void Probe::bind(const std::string& queue, const std::string& exchange, const std::string& routing_key) {
    auto channel = state_->open_channel();
    amqp_queue_bind(state_->connection, channel, bytes(queue), bytes(exchange), bytes(routing_key), amqp_empty_table);
    state_->check(amqp_get_rpc_reply(state_->connection), "queue.bind");
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
}

void Probe::delete_queue(const std::string& queue) {
    auto channel = state_->open_channel();
    // The two zeros switch off the if-unused and if-empty conditions, so the queue goes even with
    // consumers or messages. RabbitMQ also accepts the deletion of a missing queue, so Cleanup can
    // delete a queue that the test has already removed.
    amqp_queue_delete(state_->connection, channel, bytes(queue), 0, 0);
    state_->check(amqp_get_rpc_reply(state_->connection), "queue.delete");
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
}

void Probe::delete_exchange(const std::string& exchange) {
    auto channel = state_->open_channel();
    amqp_exchange_delete(state_->connection, channel, bytes(exchange), 0);
    state_->check(amqp_get_rpc_reply(state_->connection), "exchange.delete");
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
}

void Probe::consume_exclusively(const std::string& queue) {
    auto channel = state_->open_channel();
    // The empty tag lets the broker choose one, and the 1 asks for exclusive access. The channel
    // is not closed afterwards, because that would end the consumer and let others in.
    amqp_basic_consume(state_->connection, channel, bytes(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
    state_->check(amqp_get_rpc_reply(state_->connection), "exclusive basic.consume");
}

std::optional<Probe::Message> Probe::get(const std::string& queue) {
    auto channel = state_->open_channel();
    amqp_rpc_reply_t reply = amqp_basic_get(state_->connection, channel, bytes(queue), /*no_ack=*/1);
    if (!state_->check(reply, "basic.get")) return std::nullopt;
    // An empty queue is a normal reply too, so the method id must be looked at before the reply is
    // cast to the get-ok type.
    if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
        amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
        return std::nullopt;
    }
    auto* got = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
    Message message;
    message.exchange = text(got->exchange);
    message.routing_key = text(got->routing_key);
    amqp_message_t content;
    // basic.get returns only the method; header and body frames still wait on the channel and have
    // to be read from it.
    if (!state_->check(amqp_read_message(state_->connection, channel, &content, 0), "read message")) {
        return std::nullopt;
    }
    message.body = text(content.body);
    const auto& p = content.properties;
    // A property's field means something only when its flag is set. Otherwise the optional stays
    // empty, so a test can tell an absent property from an empty one.
    message.property_flags = p._flags;
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) message.content_type = text(p.content_type);
    if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) message.message_id = text(p.message_id);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) message.delivery_mode = p.delivery_mode;
    // Frees the body and properties, so it must come after the copies above.
    amqp_destroy_message(&content);
    amqp_channel_close(state_->connection, channel, AMQP_REPLY_SUCCESS);
    return message;
}

std::optional<Probe::Message> Probe::get_waiting(const std::string& queue) {
    const auto give_up = std::chrono::steady_clock::now() + kBrokerSettles;
    auto message = get(queue);
    // A failed get also returns nothing, so it is retried until the deadline, with a test failure
    // recorded each time.
    while (!message && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        message = get(queue);
    }
    return message;
}

Cleanup::~Cleanup() {
    // Without names there is nothing to delete, and no connection is opened.
    if (queues_.empty() && exchanges_.empty()) return;
    Probe probe(url_);
    for (const auto& queue : queues_) probe.delete_queue(queue);
    for (const auto& exchange : exchanges_) probe.delete_exchange(exchange);
}

NextItem next_within(common::amqp::DeliveryStream& stream, std::chrono::milliseconds limit) {
    std::stop_source give_up;
    // The timer waits on its own token, so an early item can cut the wait short without asking the
    // stream to stop. Only a wait that runs its full length requests the stop that next() watches.
    std::jthread timer([&](std::stop_token own) {
        if (platform::sleep_for(limit, own)) give_up.request_stop();
    });
    NextItem next;
    next.item = stream.next(give_up.get_token());
    timer.request_stop();
    // Joining first means the timer can no longer request a stop while the result is worked out.
    timer.join();
    // An item wins even if the limit passes at the same moment. No item and no stop request means
    // the stream ended by itself.
    next.timed_out = !next.item && give_up.stop_requested();
    return next;
}

std::vector<common::amqp::Delivery> drain_deliveries(common::amqp::DeliveryStream& stream, std::size_t expected,
                                                      std::chrono::milliseconds quiet) {
    std::vector<common::amqp::Delivery> deliveries;
    for (;;) {
        // With `expected` 2 and `quiet` 500 ms, the first two reads may take 30 s each and the
        // third 500 ms. A third delivery would be kept as well and start another quiet window, so
        // a surplus shows in the size.
        auto next = next_within(stream, deliveries.size() < expected ? std::chrono::milliseconds(kBrokerSettles) : quiet);
        // A timeout and the end of the stream both stop the loop, so the caller must check how
        // many deliveries it got.
        if (!next.item) break;
        if (!*next.item) {
            ADD_FAILURE() << "stream error: " << next.item->error().message;
            break;
        }
        deliveries.push_back(std::move(**next.item));
    }
    return deliveries;
}

}  // namespace broker_tools
