// The fault matrix: the quillon binary against the fake network and a broker while one outside
// service misbehaves in one way, or while the broker is frozen. Each cell checks that the request
// reaches the outcome given below within its bound, that it lands once the fault is gone, that
// the process neither crashed nor hung (with nothing in flight, SIGTERM still ends it at once, with
// status 0) and that its threads
// and resident memory come back to what they were at rest.
//
// Run by ctest with shortened waits (a 1 s delay where that changes no outcome, a 5 s broker
// freeze); `fault_matrix --full` runs every cell with the 5 s delays and the 30 s freeze and ends
// with the line "faults: cells=<n> passed=<n> failed=<n>".

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/quillon/service_rig.hpp"
#include "tools/sandbox/scenario.hpp"

namespace {

using namespace service_rig;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::RunningProcess;

bool g_full = false;  // --full: the soak run's waits

// ---- the table ------------------------------------------------------------------------------------

enum class Target { signature, rpc, jito, aggregator, tip_floor, broker };
enum class Fault { status_500, garbage, dropped, no_answer, delay, frozen, statuses_429, statuses_500 };
enum class Road { withdrawal, swap, claim };

// What the request comes to while the fault is on.
enum class Outcome {
    landed,     // executed and acknowledged all the same
    terminal,   // acknowledged; its trace closed with the reason
    retriable,  // its delivery failed with the reason and the request went back to the queue
    waiting,    // still being worked on when the fault goes (a call without a reply is waited out)
};

struct Cell {
    Target target;
    Fault fault;
    Road road;
    Outcome outcome;
    // Start of the reason: the root span's error for a terminal outcome, the job span's error
    // after "Failed to process intent execution message from queue due to: " for a retriable one.
    std::string_view reason;
    seconds outcome_bound;  // fault on (request published) -> the outcome
    seconds landing_bound;  // fault off -> the request landed
    // The delay may be shortened to 1 s in the short run: no limit of the path lies between.
    bool delay_shortens = false;
};

constexpr std::string_view kNoSignature =
    "Failed to get signatures from bls signature service due to: [NimbalSignatureClient] Failed to get signature "
    "from bls signature server due to: ";
constexpr std::string_view kSignatureTimedOut =
    "Failed to get signatures from bls signature service due to: [NimbalSignatureClient] Timed out retrieving bls "
    "signature from server";
constexpr std::string_view kNoProofBuffer =
    "Failed to craft create or append merkle proof hashes buffer transaction due to: Failed to pack create or append "
    "merkle proof buffer instruction due to: ";
constexpr std::string_view kCraftingFailed = "Failed to craft request withdrawal transaction due to: ";
constexpr std::string_view kSendFailed = "Failed to send solana withdrawal transaction due to: ";
constexpr std::string_view kNoBundleId =
    "Failed to send solana withdrawal transaction due to: Jito bundle submission failed due to: No bundle ids "
    "received from fanned out jito bundle submissions";
constexpr std::string_view kSwapAttemptsUsedUp = "Failed to execute swap transaction after MAX retries";

// One row per cell. Why each outcome is what it is:
// - signature service: a signature question that got no answer (status 500, connection dropped,
//   or nothing within the 10 s limit) sends the request back to the queue, and so does a reply
//   under a success status whose body is not JSON (a page in the way, no answer about the
//   request); a reply within the limit is used.
// - Solana RPC: every transaction is packed with a fresh blockhash, so the withdrawal's crafting
//   fails first (retriable). A silent node costs the client's 30 s limit twice: the epoch read
//   (which then counts as epoch 0) and the crafting's blockhash. Delayed 5 s, every step gets
//   through but the signature confirmation, whose 5 s limit has passed after its first poll
//   (which sees the signature only processed): the bundle landed and the delivery still counts
//   as failed (retriable); the bank program refuses the request's second execution on chain.
//   A claim meets the node first where it crafts its merkle-proof buffer (its epoch read counts as
//   epoch 0, which only adds the merkle-root update): without a blockhash the buffer cannot be
//   packed, and the claim goes back to the queue. Silent, the node costs the claim three 30 s
//   limits: the epoch read, the buffer's simulation and the buffer's packing.
// - Jito engines: a submission without a bundle id, or cut off by its 2 s limit (silent or
//   delayed 5 s), fails the landing: retriable.
// - Jito status calls refused (429 with a Retry-After, or 500) for 5 s from the first one: each
//   failed call is one check of the bundle, and 5 s is half its twenty checks, so the bundle
//   that landed meanwhile is found landed at the first answered call; no second bundle is made.
// - aggregator: every swap attempt fails to quote; after 20 attempts 200 ms apart the request
//   goes back to the queue. A silent aggregator holds the attempt up to the client's 30 s limit,
//   so the request is still in progress when the fault goes; a delayed one answers in time.
// - tip-floor worker: the poller keeps the last floor and withdrawals land with it; once the
//   worker answers again the floor follows it within a poll.
// - broker frozen: every broker operation waits; afterwards the request lands and nothing is lost.
const std::vector<Cell> kCells = {
    {Target::signature, Fault::status_500, Road::withdrawal, Outcome::retriable, kNoSignature, seconds(15), seconds(30)},
    {Target::signature, Fault::garbage, Road::withdrawal, Outcome::retriable, kNoSignature, seconds(15), seconds(30)},
    {Target::signature, Fault::dropped, Road::withdrawal, Outcome::retriable, kNoSignature, seconds(15), seconds(30)},
    {Target::signature, Fault::no_answer, Road::withdrawal, Outcome::retriable, kSignatureTimedOut, seconds(25),
     seconds(30)},
    {Target::signature, Fault::delay, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30), true},

    {Target::rpc, Fault::status_500, Road::withdrawal, Outcome::retriable, kCraftingFailed, seconds(15), seconds(45)},
    {Target::rpc, Fault::garbage, Road::withdrawal, Outcome::retriable, kCraftingFailed, seconds(15), seconds(45)},
    {Target::rpc, Fault::dropped, Road::withdrawal, Outcome::retriable, kCraftingFailed, seconds(15), seconds(45)},
    {Target::rpc, Fault::no_answer, Road::withdrawal, Outcome::retriable, kCraftingFailed, seconds(75), seconds(60)},
    {Target::rpc, Fault::delay, Road::withdrawal, Outcome::retriable, kSendFailed, seconds(90), seconds(90)},
    {Target::rpc, Fault::status_500, Road::claim, Outcome::retriable, kNoProofBuffer, seconds(15), seconds(45)},
    {Target::rpc, Fault::dropped, Road::claim, Outcome::retriable, kNoProofBuffer, seconds(15), seconds(45)},
    {Target::rpc, Fault::no_answer, Road::claim, Outcome::retriable, kNoProofBuffer, seconds(120), seconds(60)},

    {Target::jito, Fault::status_500, Road::withdrawal, Outcome::retriable, kNoBundleId, seconds(15), seconds(30)},
    {Target::jito, Fault::garbage, Road::withdrawal, Outcome::retriable, kNoBundleId, seconds(15), seconds(30)},
    {Target::jito, Fault::dropped, Road::withdrawal, Outcome::retriable, kNoBundleId, seconds(15), seconds(30)},
    {Target::jito, Fault::no_answer, Road::withdrawal, Outcome::retriable, kNoBundleId, seconds(20), seconds(30)},
    {Target::jito, Fault::delay, Road::withdrawal, Outcome::retriable, kNoBundleId, seconds(20), seconds(30)},
    {Target::jito, Fault::statuses_429, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30)},
    {Target::jito, Fault::statuses_500, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30)},

    // An aggregator that answers 500 or drops the connection did not answer: the swap's attempts
    // wait the process-wide back-off, so the delivery is held (not ended) while the fault lasts.
    {Target::aggregator, Fault::status_500, Road::swap, Outcome::waiting, "", seconds(8), seconds(60)},
    {Target::aggregator, Fault::garbage, Road::swap, Outcome::retriable, kSwapAttemptsUsedUp, seconds(30), seconds(30)},
    {Target::aggregator, Fault::dropped, Road::swap, Outcome::waiting, "", seconds(8), seconds(60)},
    {Target::aggregator, Fault::no_answer, Road::swap, Outcome::waiting, "", seconds(8), seconds(60)},
    {Target::aggregator, Fault::delay, Road::swap, Outcome::landed, "", seconds(60), seconds(30), true},

    {Target::tip_floor, Fault::status_500, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30)},
    {Target::tip_floor, Fault::garbage, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30)},
    {Target::tip_floor, Fault::dropped, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30)},
    {Target::tip_floor, Fault::no_answer, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30)},
    {Target::tip_floor, Fault::delay, Road::withdrawal, Outcome::landed, "", seconds(30), seconds(30), true},

    {Target::broker, Fault::frozen, Road::withdrawal, Outcome::landed, "", seconds(60), seconds(30)},
};

// After the request landed: threads back to their count at rest, and resident memory within this
// much of its size at rest (allocator arenas of the threads that came and went keep some pages).
constexpr seconds kReturnBound{45};
constexpr long kRssToleranceKb = 8 * 1024;
// The tip floor the worker serves once the fault is on: 0.00002 SOL, 20,000 lamports.
constexpr double kNewFloorSol = 0.00002;
constexpr std::uint64_t kNewFloorLamports = 20'000;
// SIGTERM ends the process within this: with no request in flight its drain has nothing to wait for.
constexpr seconds kStopBound{5};

std::string_view name_of(Target target) {
    switch (target) {
        case Target::signature: return "signature";
        case Target::rpc: return "rpc";
        case Target::jito: return "jito";
        case Target::aggregator: return "aggregator";
        case Target::tip_floor: return "tip_floor";
        case Target::broker: return "broker";
    }
    return "?";
}

std::string_view name_of(Fault fault) {
    switch (fault) {
        case Fault::status_500: return "http_500";
        case Fault::garbage: return "garbage_body";
        case Fault::dropped: return "connection_dropped";
        case Fault::no_answer: return "no_answer";
        case Fault::delay: return "delay_5s";
        case Fault::frozen: return "sigstop";
        case Fault::statuses_429: return "bundle_statuses_429_5s";
        case Fault::statuses_500: return "bundle_statuses_500_5s";
    }
    return "?";
}

std::string_view name_of(Road road) {
    switch (road) {
        case Road::withdrawal: return "withdrawal";
        case Road::swap: return "swap";
        case Road::claim: return "claim";
    }
    return "?";
}

// The road shows in the name only where a target and fault have cells on more than one road.
std::string cell_name(const Cell& cell) {
    std::string name = std::string(name_of(cell.target)) + "_" + std::string(name_of(cell.fault));
    if (cell.road == Road::claim) name += "_" + std::string(name_of(cell.road));
    return name;
}

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell_name(cell); }

milliseconds delay_of(const Cell& cell) { return (g_full || !cell.delay_shortens) ? seconds(5) : seconds(1); }
seconds freeze_of() { return g_full ? seconds(30) : seconds(5); }

fakes::Act act_of(const Cell& cell) {
    switch (cell.fault) {
        case Fault::status_500: return Act::status(500);
        case Fault::garbage: return Act::garbage();
        case Fault::dropped: return Act::drop_connection();
        case Fault::no_answer: return Act::never_answer();
        case Fault::delay: return Act::own_answer().after(delay_of(cell));
        case Fault::frozen:
        case Fault::statuses_429:
        case Fault::statuses_500: break;
    }
    return Act::own_answer();
}

// The bundle status calls refused for this long from the first one.
constexpr seconds kStatusesRefused{5};

// Refuses getBundleStatuses from its first call on until kStatusesRefused has passed.
Act statuses_refused_for_a_while(Fault fault) {
    auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto mutex = std::make_shared<std::mutex>();
    return Act::decided_by([fault, first, mutex](const fakes::Call&) {
        std::lock_guard lock(*mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!*first) *first = now;
        if (now - **first >= kStatusesRefused) return Act::own_answer();
        if (fault == Fault::statuses_500) return Act::status(500, "upstream unavailable");
        return Act::reply(fakes::FakeReply::json(
                              R"({"jsonrpc":"2.0","error":{"code":-32097,"message":"Rate limit exceeded"},"id":1})", 429)
                              .with_header("Retry-After", "1"));
    });
}

fakes::FakeEndpoint& endpoint_of(FakeNetwork& network, Target target) {
    switch (target) {
        case Target::signature: return network.signature_service();
        case Target::rpc: return network.rpc();
        case Target::jito: return network.jito();
        case Target::aggregator: return network.aggregator();
        case Target::tip_floor:
        case Target::broker: break;
    }
    return network.tip_floor();
}

// ---- the process from outside -----------------------------------------------------------------------

struct Footprint {
    long threads = -1;
    long rss_kb = -1;
};

Footprint footprint(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Footprint out;
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
        if (line.starts_with("VmRSS:")) out.rss_kb = std::stol(line.substr(6));
    }
    return out;
}

// The footprint once two samples half a second apart agree on the thread count.
Footprint footprint_at_rest(pid_t pid) {
    Footprint last = footprint(pid);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(500ms);
        const Footprint now = footprint(pid);
        if (now.threads == last.threads) return now;
        last = now;
    }
    return last;
}

// ---- what the service reported ---------------------------------------------------------------------

constexpr std::string_view kRetryPrefix = "Failed to process intent execution message from queue due to: ";

// One delivery as its checkpoint spans tell it: the job span, and the root span when the
// outcome ended the request's trace.
struct Delivery {
    nlohmann::json job;
    std::optional<nlohmann::json> root;

    bool landed() const { return job["error"].is_null() && job["attributes"]["external_chain_tx_hash"].is_string(); }
    bool terminal() const { return root.has_value(); }
    std::string error() const { return job["error"].is_string() ? job["error"].get<std::string>() : ""; }
};

// Reads the checkpoint spans of one request off an observer queue, delivery by delivery.
class Deliveries {
public:
    Deliveries(broker_tools::Probe& probe, std::string queue, std::string job_name, std::string root_id)
        : probe_(probe), queue_(std::move(queue)), job_name_(std::move(job_name)), root_id_(std::move(root_id)) {}

    // The next delivery's outcome; none when no job span came within `limit`.
    std::optional<Delivery> next(milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (auto span = take_until(give_up)) {
            if ((*span)["span_id"] == root_id_) root_seen_ = true;
            if ((*span)["name"] != job_name_) continue;
            Delivery delivery{*span, std::nullopt};
            // A delivery settled for good without landing (no error, no transaction) closes the
            // request's trace: its root span follows the job span in the same list. It is waited
            // for as long as the job span was, since each span is its own publication and on a
            // busy machine the second can trail the first by seconds. Any other delivery sends no
            // root span.
            if (delivery.error().empty() && !delivery.landed()) {
                std::deque<nlohmann::json> others;  // spans of later deliveries, read again next time
                while (auto following = take_until(give_up)) {
                    if ((*following)["span_id"] != root_id_) {
                        others.push_back(*following);
                        continue;
                    }
                    root_seen_ = true;
                    delivery.root = *following;
                    break;
                }
                pending_.insert(pending_.begin(), others.begin(), others.end());
            }
            return delivery;
        }
        return std::nullopt;
    }

    // Deliveries until one lands; none when none landed within `limit`.
    std::optional<Delivery> next_landed(milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < give_up) {
            auto delivery = next(std::chrono::duration_cast<milliseconds>(give_up - std::chrono::steady_clock::now()));
            if (delivery && delivery->landed()) return delivery;
        }
        return std::nullopt;
    }

    // Whether the request's root span was among the spans read so far: its trace was closed.
    bool root_seen() const { return root_seen_; }

private:
    // The next span, waited for until `give_up`.
    std::optional<nlohmann::json> take_until(std::chrono::steady_clock::time_point give_up) {
        for (;;) {
            if (auto span = take()) return span;
            if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
            std::this_thread::sleep_for(25ms);
        }
    }

    std::optional<nlohmann::json> take() {
        if (!pending_.empty()) {
            auto span = pending_.front();
            pending_.pop_front();
            return span;
        }
        auto message = probe_.get(queue_);
        if (!message) return std::nullopt;
        return nlohmann::json::parse(message->body);
    }

    broker_tools::Probe& probe_;
    std::string queue_;
    std::string job_name_;
    std::string root_id_;
    std::deque<nlohmann::json> pending_;
    bool root_seen_ = false;
};

// ---- the requests ------------------------------------------------------------------------------------

struct RoadRequest {
    std::string body;
    std::string job_name;
    std::string root_id;
};

RoadRequest request_of(Road road) {
    const std::string label(name_of(road));
    // The claim's job span names what it does to the request.
    const std::string job = road == Road::claim ? "invalidation" : label;
    for (const auto& request : sandbox::scenario_requests(platform::now_ms())) {
        if (request.label != label) continue;
        return {request.body, "Execute " + job + " on external chain", request.address + label};
    }
    ADD_FAILURE() << "no " << label << " in the sandbox's scenario";
    return {};
}

// Bundles the engines were sent, each once however many engines got it.
std::size_t distinct_bundles(const FakeNetwork& network) {
    std::set<std::string> ids;
    for (const auto& bundle : network.submitted_bundles()) {
        if (!bundle.bundle_id.empty()) ids.insert(bundle.bundle_id);
    }
    return ids.size();
}

// Lamports the last landed bundle paid to the tip accounts.
std::uint64_t last_tip(const FakeNetwork& network) {
    const auto bundles = network.landed_bundles();
    return bundles.empty() ? 0 : network.tipped_lamports(bundles.back());
}

// ---- the broker of the freeze cell ----------------------------------------------------------------

class PrivateBroker {
public:
    PrivateBroker()
        : process_("/bin/bash", {std::string(QUILLON_SOURCE_DIR) + "/tests/reliability/private_broker.sh"}, environ_map()) {
        // Both lines are out once a line break follows the pid.
        if (!process_.wait_for_output("vm_pid=", seconds(180))) return;
        const auto whole = [this] { return process_.out().find('\n', process_.out().find("vm_pid=")) != std::string::npos; };
        for (int i = 0; i < 1000 && !whole(); ++i) std::this_thread::sleep_for(10ms);
        std::istringstream lines(process_.out());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.starts_with("url=")) url_ = line.substr(4);
            if (line.starts_with("vm_pid=")) vm_pid_ = std::stoi(line.substr(7));
        }
    }
    ~PrivateBroker() {
        ::kill(process_.pid(), SIGTERM);
        process_.wait_for_exit(seconds(90));
    }

    const std::string& url() const { return url_; }
    pid_t vm_pid() const { return vm_pid_; }
    std::string log() const { return process_.out() + process_.err(); }

private:
    static std::map<std::string, std::string> environ_map() {
        std::map<std::string, std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            const auto eq = text.find('=');
            if (eq != std::string_view::npos) env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
        }
        return env;
    }

    RunningProcess process_;
    std::string url_;
    pid_t vm_pid_ = -1;
};

// The end of a log, enough to see what the service did last.
std::string tail(const std::string& text) {
    constexpr std::size_t kShown = 4000;
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

// ---- one cell ------------------------------------------------------------------------------------------

// The service of one cell with everything it talks to, at rest after one request it carried out.
struct CellWorld {
    CellWorld(const Cell& cell, const std::string& broker_url)
        : cell(cell),
          // The cell carries its one request out twice, at rest and under the fault: each execution
          // is watched on its own, so the chain does not refuse the second as done.
          rig(broker_url, fakes::FakeNetworkOptions{.refuse_requests_carried_out = false}),
          request(request_of(cell.road)) {
        sandbox::seed_network(rig.network);
        env = rig.env();
        env["SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES"] = sandbox::lookup_table_address().to_base58();
    }

    const Cell& cell;
    ServiceRig rig;
    RoadRequest request;
    Env env;
    // A new blockhash every 400 ms, as the chain makes them: a request crafted again is a new
    // transaction, not the one that already landed.
    std::jthread blockhashes{[&network = rig.network](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(400ms);
            network.issue_blockhash();
        }
    }};
};

void turn_fault(CellWorld& world, bool on) {
    FakeNetwork& network = world.rig.network;
    switch (world.cell.target) {
        case Target::broker:
            // Slow enough that the delivery is still under way when the broker freezes.
            network.signature_service().set_standing("*", on ? Act::own_answer().after(2s) : Act::own_answer());
            return;
        case Target::tip_floor: {
            const std::size_t seen = network.tip_floor().calls().size();
            network.tip_floor().set_standing("*", on ? act_of(world.cell) : Act::own_answer());
            if (!on) return;
            network.set_tip_floor(kNewFloorSol);  // served only once the worker answers again
            // The poller meets the fault before the request is published (it asks every 10 s).
            ASSERT_TRUE(network.tip_floor().wait_for_calls("*", seen + 1, seconds(15)));
            return;
        }
        default: {
            auto& endpoint = endpoint_of(network, world.cell.target);
            if (world.cell.fault == Fault::statuses_429 || world.cell.fault == Fault::statuses_500) {
                endpoint.set_standing("getBundleStatuses", on ? statuses_refused_for_a_while(world.cell.fault) : Act::own_answer());
                return;
            }
            endpoint.set_standing("*", on ? act_of(world.cell) : Act::own_answer());
            // Calls still held by a silence end now, as a service coming back drops what it held:
            // the retry under way does not wait out its own limit once more.
            if (!on) endpoint.server().release_held();
        }
    }
}

// Freezes the broker's VM while a delivery is under way, then lets it run again.
void freeze_broker(CellWorld& world, RunningService& service, pid_t broker_vm) {
    ASSERT_TRUE(world.rig.network.signature_service().wait_for_calls("*", 2, seconds(20)));
    ASSERT_EQ(::kill(broker_vm, SIGSTOP), 0);
    std::this_thread::sleep_for(freeze_of());
    EXPECT_FALSE(service.process.wait_for_exit(0ms).has_value()) << "the process ended while the broker was frozen";
    // The completion message goes out before the confirmation, so the delivery is held.
    EXPECT_FALSE(service.process.wait_for_output("Successfully executed withdrawal transaction", 0ms, 2))
        << "the delivery was not under way during the freeze";
    ASSERT_EQ(::kill(broker_vm, SIGCONT), 0);
}

void expect_outcome(const Cell& cell, const Delivery& delivery, RunningService& service) {
    switch (cell.outcome) {
        case Outcome::landed:
            EXPECT_TRUE(delivery.landed()) << delivery.job.dump();
            return;
        case Outcome::terminal:
            ASSERT_TRUE(delivery.terminal()) << delivery.job.dump();
            EXPECT_TRUE((*delivery.root)["error"].get<std::string>().starts_with(cell.reason)) << (*delivery.root)["error"];
            EXPECT_TRUE(service.process.wait_for_output("Successfully ACK message from intent execution queue", 30s, 2));
            return;
        case Outcome::retriable:
            EXPECT_FALSE(delivery.terminal()) << delivery.root->dump();
            EXPECT_TRUE(delivery.error().starts_with(std::string(kRetryPrefix) + std::string(cell.reason)))
                << delivery.error();
            EXPECT_TRUE(service.process.wait_for_output(
                "Successfully republished intent execution payload to the back of the queue", 30s));
            return;
        case Outcome::waiting: return;
    }
}

// Once the worker answers again the floor follows it: two answered polls, then a withdrawal pays it.
void expect_tip_floor_followed(CellWorld& world, Deliveries& deliveries) {
    FakeNetwork& network = world.rig.network;
    const std::size_t seen = network.tip_floor().calls().size();
    EXPECT_TRUE(network.tip_floor().wait_for_calls("*", seen + 2, seconds(35))) << "the tip-floor poller stopped asking";
    world.rig.publish_request(world.request.body);
    ASSERT_TRUE(deliveries.next_landed(seconds(30)).has_value());
    EXPECT_EQ(last_tip(network), kNewFloorLamports) << "the tip floor did not follow the worker";
}

void expect_footprint_back(const Cell& cell, pid_t pid, const Footprint& rest) {
    Footprint after = footprint(pid);
    const auto give_up = std::chrono::steady_clock::now() + kReturnBound;
    while ((after.threads > rest.threads || after.rss_kb > rest.rss_kb + kRssToleranceKb) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(500ms);
        after = footprint(pid);
    }
    std::printf("[ figures  ] %s: threads %ld -> %ld, rss %ld kB -> %ld kB\n", cell_name(cell).c_str(), rest.threads,
                after.threads, rest.rss_kb, after.rss_kb);
    EXPECT_LE(after.threads, rest.threads) << "threads did not come back to their count at rest";
    EXPECT_LE(after.rss_kb, rest.rss_kb + kRssToleranceKb) << "resident memory did not come back";
}

void expect_sigterm_ends(RunningService& service) {
    ASSERT_FALSE(service.process.wait_for_exit(0ms).has_value()) << service.process.err();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(service.process.pid(), SIGTERM), 0);
    const auto status = service.process.wait_for_exit(kStopBound);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the process within " << kStopBound.count() << " s";
    EXPECT_EQ(*status, 0) << "a drain with nothing in flight ends with 0";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopBound);
}

// `broker_vm` is the Erlang VM of the cell's own broker, for the freeze cell.
void run_cell(const Cell& cell, const std::string& broker_url, pid_t broker_vm = -1) {
    CellWorld world(cell, broker_url);
    ServiceRig& rig = world.rig;
    RunningService service(world.env);
    ASSERT_TRUE(service.consuming()) << tail(service.process.out()) << service.process.err();
    // The service declares the checkpoint exchange at start-up.
    Deliveries deliveries(rig.probe(), rig.observe(rig.checkpoint_exchange, ""), world.request.job_name,
                          world.request.root_id);

    // At rest: one request carried out, so caches, pools and allocator arenas are at their
    // working size before the footprint is taken.
    rig.publish_request(world.request.body);
    auto delivery = deliveries.next(seconds(60));
    ASSERT_TRUE(delivery && delivery->landed()) << (delivery ? delivery->job.dump() : "no delivery")
                                                << tail(service.process.out());
    const std::uint64_t tip_at_rest = last_tip(rig.network);
    const std::size_t bundles_at_rest = distinct_bundles(rig.network);
    const Footprint rest = footprint_at_rest(service.process.pid());
    ASSERT_GT(rest.threads, 0);

    // The fault on, and the outcome within its bound.
    turn_fault(world, true);
    if (testing::Test::HasFatalFailure()) return;
    const auto fault_on = std::chrono::steady_clock::now();
    rig.publish_request(world.request.body);
    milliseconds limit = cell.outcome_bound;
    if (cell.target == Target::broker) {
        freeze_broker(world, service, broker_vm);
        if (testing::Test::HasFatalFailure()) return;
        limit += freeze_of();
    }
    delivery = deliveries.next(limit);
    if (cell.outcome == Outcome::waiting) {
        EXPECT_FALSE(delivery.has_value()) << "the delivery ended while its call was unanswered: " << delivery->job.dump();
    } else {
        ASSERT_TRUE(delivery.has_value()) << "no outcome within " << limit.count() << " ms\n" << tail(service.process.out());
        EXPECT_LE(std::chrono::steady_clock::now() - fault_on, limit);
        expect_outcome(cell, *delivery, service);
    }
    if (cell.target == Target::tip_floor && cell.fault != Fault::delay) {
        EXPECT_EQ(last_tip(rig.network), tip_at_rest) << "the tip follows the last floor the worker gave";
    }
    EXPECT_FALSE(service.process.wait_for_exit(0ms).has_value()) << "the process ended under the fault";

    // The fault off: the request lands (sent anew when it was closed for good).
    turn_fault(world, false);
    if (cell.outcome == Outcome::terminal) rig.publish_request(world.request.body);
    if (cell.outcome != Outcome::landed) {
        delivery = deliveries.next_landed(cell.landing_bound);
        ASSERT_TRUE(delivery.has_value()) << "the request did not land within " << cell.landing_bound.count()
                                          << " s\n" << tail(service.process.out());
    }
    ASSERT_TRUE(delivery && delivery->landed());
    EXPECT_TRUE(rig.network.landed(delivery->job["attributes"]["external_chain_tx_hash"].get<std::string>()))
        << "the signature the service reported did not land";
    if (cell.outcome != Outcome::terminal) {
        EXPECT_FALSE(deliveries.root_seen()) << "the request's trace was closed though it was never settled for good";
    }
    if (cell.target == Target::tip_floor) expect_tip_floor_followed(world, deliveries);
    if (cell.fault == Fault::statuses_429 || cell.fault == Fault::statuses_500) {
        // The refusals were met, and the one bundle made under them is the one that landed.
        const auto calls = rig.network.jito().calls("getBundleStatuses");
        EXPECT_GE(calls.size(), 8u) << "the status calls were not refused for their while";
        EXPECT_EQ(distinct_bundles(rig.network), bundles_at_rest + 1) << "a second bundle was made for the request";
    }
    if (cell.target == Target::broker) {
        // Nothing lost: a request published after the freeze lands too, and the queue is empty.
        rig.publish_request(world.request.body);
        EXPECT_TRUE(deliveries.next_landed(seconds(30)).has_value());
        EXPECT_EQ(rig.probe().message_count_reaching(rig.intake_queue, 0), 0u);
    }

    expect_footprint_back(cell, service.process.pid(), rest);
    expect_sigterm_ends(service);
    expect_no_secret(rig.secrets(world.env), service.process.out(), service.process.err());
}

class FaultMatrix : public testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, Cell) {
    const Cell& cell = GetParam();
    if (cell.target == Target::broker) {
        // The broker of the cell's own: freezing the shared one would stall every other test.
        PrivateBroker broker;
        ASSERT_FALSE(broker.url().empty()) << broker.log();
        ASSERT_GT(broker.vm_pid(), 0) << broker.log();
        run_cell(cell, broker.url(), broker.vm_pid());
        return;
    }
    QUILLON_REQUIRE_BROKER(url);
    run_cell(cell, url);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, testing::ValuesIn(kCells),
                         [](const testing::TestParamInfo<Cell>& info) { return cell_name(info.param); });

// Counts the cells for the summary line the soak run reads.
class CellCounter : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override {
        if (std::string_view(info.test_suite_name()) != "Cells/FaultMatrix") return;
        ++cells;
        // A skipped cell (no broker) proves nothing: it counts as failed.
        if (info.result()->Passed() && !info.result()->Skipped()) {
            ++passed;
        } else {
            ++failed;
        }
    }
    int cells = 0;
    int passed = 0;
    int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--full") g_full = true;
    }
    auto* counter = new CellCounter;
    testing::UnitTest::GetInstance()->listeners().Append(counter);
    const int status = RUN_ALL_TESTS();
    if (counter->cells == 0) return status;  // listing the tests, or a filter without a cell
    std::printf("faults: cells=%d passed=%d failed=%d\n", counter->cells, counter->passed, counter->failed);
    std::fflush(stdout);
    return (status == 0 && counter->failed == 0 && counter->passed == counter->cells) ? 0 : 1;
}
