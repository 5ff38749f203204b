// quillon_sandbox: the pieces of scripts/sandbox.sh that are easier in C++ than in the shell.
//
//   quillon_sandbox keeper FILE             a fresh keeper keypair, base58, in FILE (mode 0600)
//   quillon_sandbox network SETTINGS_FILE [WORLD] [--latency-ms L] [--ledger FILE] [--path-key-file FILE]
//                                           serves the fake network until SIGINT/SIGTERM; once
//                                           it listens, writes the endpoint settings to the file.
//                                           With a path key (the content of FILE) every endpoint
//                                           answers only under it as its URL's first path
//                                           segment, as providers that put an API key in the
//                                           path do.
//                                           With a world it holds that world's requests instead
//                                           of the scenario's, keeps no records of its calls, and
//                                           appends each request it lands to the ledger FILE;
//                                           every call of every service takes L ms more.
//                                           NETWORK_CONTROL_URL in the file switches faults on
//                                           and off (network_control.hpp)
//   quillon_sandbox load BROKER WORLD [--first I] [--count N] [--instances N] [--persistent]
//                        [--rate R | --in-flight K] [--timeout SECONDS] [--settle-ms MS]
//                        [--quillon-pid PID]... [--network-pid PID] [--ledger FILE] --report FILE
//                        [--ride-out-restarts]
//                                           publishes the world's requests, follows each to its
//                                           end and writes the measurements; exit 0 when every
//                                           one landed (and, with the network's ledger, landed
//                                           there exactly once); --ride-out-restarts: for runs
//                                           that restart the broker (load.hpp)
//
//   WORLD:  --world-seed S --world-count N [--mix withdrawal=W,claim=C,sweep=S,swap=P]
//   BROKER: what `stack_broker_args` prints
//   quillon_sandbox drive OPTIONS           publishes the requests, shows their progress, prints
//                                           the outcome table and the traces; exit 0 when every
//                                           request came to what it had to
//   quillon_sandbox capture OPTIONS         copies every message on the service's exchanges to
//                                           files until SIGINT/SIGTERM (capture_command.cpp)
//   quillon_sandbox scan OPTIONS PATH...    looks for every spelling of the run's secrets in
//                                           everything the run produced (secret_scan.hpp)
//
// Nothing secret is ever written to standard output or error: the keypair goes only to its file,
// and the broker URL is read from a file (a command line is visible to every user).

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "solana/keypair.hpp"
#include "fakes/fake_network.hpp"
#include "tools/sandbox/broker_link.hpp"
#include "tools/sandbox/capture.hpp"
#include "tools/sandbox/load.hpp"
#include "tools/sandbox/network_control.hpp"
#include "tools/sandbox/report.hpp"
#include "tools/sandbox/scenario.hpp"
#include "tools/sandbox/secret_scan.hpp"
#include "tools/sandbox/world.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int usage() {
    std::fputs(
        "usage: quillon_sandbox keeper FILE\n"
        "       quillon_sandbox drive --broker-url-file FILE --intake-exchange NAME --intake-queue NAME\n"
        "                             --checkpoint-exchange NAME --completion-exchange NAME\n"
        "                             [--instances N] [--requests FILE] [--log FILE]... [--timeout SECONDS]\n"
        "       quillon_sandbox network SETTINGS_FILE [--world-seed S --world-count N [--mix KIND=W,...]]\n"
        "                               [--latency-ms L] [--ledger FILE] [--path-key-file FILE]\n"
        "       quillon_sandbox load BROKER_ARGS --world-seed S --world-count N [--mix KIND=W,...]\n"
        "                            [--first I] [--count N] [--instances N] [--persistent]\n"
        "                            [--rate R | --in-flight K] [--timeout SECONDS] [--settle-ms MS]\n"
        "                            [--quillon-pid PID]... [--network-pid PID] [--ledger FILE] --report FILE\n"
        "                            [--ride-out-restarts]\n"
        "       quillon_sandbox capture --broker-url-file FILE --intake-exchange NAME --checkpoint-exchange NAME\n"
        "                               --completion-exchange NAME --out DIR\n"
        "       quillon_sandbox scan --keeper FILE [--url-file FILE] [--secret NAME=FILE]... PATH...\n",
        stderr);
    return 2;
}

// Written beside, then renamed: a reader never sees half a file.
bool write_private_file(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written && ::rename(partial.c_str(), path.c_str()) == 0;
}

int make_keeper(const std::string& path) {
    platform::Bytes seed(32);
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        std::fputs("No random bytes for a keeper keypair\n", stderr);
        return 1;
    }
    auto keypair = solana::Keypair::from_seed(seed);
    if (!keypair) {
        std::fputs("Cannot make a keeper keypair\n", stderr);
        return 1;
    }
    platform::Bytes both = seed;
    both.insert(both.end(), keypair->pubkey().bytes.begin(), keypair->pubkey().bytes.end());
    if (!write_private_file(path, platform::base58_encode(both))) {
        std::fputs("Cannot write the keeper keypair file\n", stderr);
        return 1;
    }
    std::fill(seed.begin(), seed.end(), 0);
    std::fill(both.begin(), both.end(), 0);
    return 0;
}

std::string setting(const char* name, const std::string& value) { return fmt::format("{}='{}'\n", name, value); }

struct NetworkOptions {
    std::optional<sandbox::WorldOptions> world;
    std::chrono::milliseconds latency{0};
    std::string ledger_file;
    std::string path_key_file;
};

// The endpoints of one service of the network.
sandbox::EndpointsOf endpoints_of(test_support::FakeNetwork& net, std::size_t rpc_endpoints, std::size_t jito_engines) {
    return [&net, rpc_endpoints, jito_engines](test_support::Service service) {
        using test_support::Service;
        std::vector<test_support::FakeEndpoint*> out;
        switch (service) {
            case Service::signature: out.push_back(&net.signature_service()); break;
            case Service::aggregator: out.push_back(&net.aggregator()); break;
            case Service::tip_floor: out.push_back(&net.tip_floor()); break;
            case Service::rpc:
                for (std::size_t i = 0; i < rpc_endpoints; ++i) out.push_back(&net.rpc(i));
                break;
            case Service::jito:
                for (std::size_t i = 0; i < jito_engines; ++i) out.push_back(&net.jito(i));
                break;
        }
        return out;
    };
}

// The path key in `file` (its first line); empty when it cannot be read.
std::string read_path_key(const std::string& file) {
    std::ifstream in(file);
    std::string key;
    std::getline(in, key);
    return key;
}

// Every call of every service waits `latency` before the fake answers, as a network far away would.
void add_latency(const sandbox::EndpointsOf& endpoints, std::chrono::milliseconds latency) {
    using test_support::Service;
    for (const auto service : {Service::signature, Service::rpc, Service::jito, Service::aggregator, Service::tip_floor}) {
        for (auto* endpoint : endpoints(service)) endpoint->set_standing("*", test_support::Act::own_answer().after(latency));
    }
}

int serve_network(const std::string& settings_path, const NetworkOptions& o) {
    // Signals are taken by sigwait below, not by a handler: the servers' threads never see them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The main node and two fan-out nodes; two block engines, the first of which is polled.
    constexpr std::size_t kRpcEndpoints = 3;
    constexpr std::size_t kJitoEngines = 2;
    // Enough workers for every connection a few instances keep alive to one endpoint: a call
    // that waited for a worker would show as the service's latency.
    constexpr std::size_t kWorkers = 512;
    std::string path_key;
    if (!o.path_key_file.empty()) {
        path_key = read_path_key(o.path_key_file);
        if (path_key.empty()) {
            std::fputs("Cannot read the path key file\n", stderr);
            return 1;
        }
    }
    test_support::FakeNetwork net(test_support::FakeNetworkOptions{.rpc_endpoints = kRpcEndpoints,
                                                                   .jito_engines = kJitoEngines,
                                                                   .keep_records = !o.world.has_value(),
                                                                   .path_key = path_key,
                                                                   .workers_per_endpoint = kWorkers});
    std::optional<sandbox::World> world;
    std::FILE* ledger = nullptr;
    if (o.world) {
        world.emplace(*o.world);
        world->seed(net);
        if (!o.ledger_file.empty()) {
            ledger = std::fopen(o.ledger_file.c_str(), "a");
            if (ledger == nullptr) {
                std::fputs("Cannot open the ledger file\n", stderr);
                return 1;
            }
            // A line per request carried out, written through at once: a reader (or a kill) at
            // any moment sees every landing so far.
            net.set_landing_listener([&world, ledger](const std::vector<test_support::ReceivedTransaction>& landed) {
                for (const auto index : world->landed_requests(landed)) {
                    std::fputs(sandbox::ledger_line(world->entry(index)).c_str(), ledger);
                }
                std::fflush(ledger);
            });
        }
    } else {
        sandbox::seed_network(net);
    }
    const auto endpoints = endpoints_of(net, kRpcEndpoints, kJitoEngines);
    if (o.latency.count() > 0) add_latency(endpoints, o.latency);
    net.tip_floor().set_standing("/heartbeat", test_support::Act::result({{"status", "ok"}}).after(o.latency));
    // For scripts that switch faults on and off while the service runs (network_control.hpp).
    sandbox::NetworkControl control(net, endpoints, o.latency);

    std::string settings;
    settings += setting("SOLANA_RPC_URL", net.rpc(0).url());
    settings += setting("TX_RPCS", net.rpc(1).url() + "," + net.rpc(2).url());
    settings += setting("JITO_RPCS", net.url_list(test_support::Service::jito));
    settings += setting("SOLANA_QUOTE_URL", net.aggregator().url());
    settings += setting("BLS_SIGNATURE_SERVER_BASE_URL", net.signature_service().url());
    settings += setting("TRELK_WORKER_URL", net.tip_floor().url());
    settings += setting("HEARTBEAT_URL", net.tip_floor().url() + "/heartbeat");
    settings += setting("SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", sandbox::lookup_table_address().to_base58());
    settings += setting("NETWORK_CONTROL_URL", control.url());
    if (!write_private_file(settings_path, settings)) {
        std::fputs("Cannot write the fake network's settings file\n", stderr);
        return 1;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    net.stop();
    if (ledger != nullptr) std::fclose(ledger);
    // What the service asked of the network, for the run's reader.
    for (const auto& [route, count] : net.call_counts()) std::fprintf(stderr, "calls: %-40s %zu\n", route.c_str(), count);
    return 0;
}

// Reads one WORLD flag into `world`; false when `flag` is not one.
bool world_flag(const std::string& flag, const std::string& value, sandbox::WorldOptions& world, bool& bad) {
    if (flag == "--world-seed") world.seed = std::stoull(value);
    else if (flag == "--world-count") world.count = std::stoul(value);
    else if (flag == "--mix") {
        auto mix = sandbox::parse_mix(value);
        if (!mix) {
            std::fprintf(stderr, "%s\n", mix.error().message.c_str());
            bad = true;
        } else {
            world.mix = *mix;
        }
    } else return false;
    return true;
}

// Reads one BROKER flag; false when `flag` is not one.
bool broker_flag(const std::string& flag, const std::string& value, sandbox::BrokerNames& broker) {
    if (flag == "--broker-url-file") broker.broker_url_file = value;
    else if (flag == "--intake-exchange") broker.intake_exchange = value;
    else if (flag == "--intake-queue") broker.intake_queue = value;
    else if (flag == "--checkpoint-exchange") broker.checkpoint_exchange = value;
    else if (flag == "--completion-exchange") broker.completion_exchange = value;
    else return false;
    return true;
}

bool complete(const sandbox::BrokerNames& b) {
    return !b.broker_url_file.empty() && !b.intake_exchange.empty() && !b.intake_queue.empty() &&
           !b.checkpoint_exchange.empty() && !b.completion_exchange.empty();
}

std::optional<NetworkOptions> parse_network(int argc, char** argv) {
    NetworkOptions o;
    sandbox::WorldOptions world;
    bool has_world = false;
    bool bad = false;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return std::nullopt;
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (world_flag(flag, value, world, bad)) has_world = true;
        else if (flag == "--latency-ms") o.latency = std::chrono::milliseconds(std::stoul(value));
        else if (flag == "--ledger") o.ledger_file = value;
        else if (flag == "--path-key-file") o.path_key_file = value;
        else return std::nullopt;
    }
    if (bad || (has_world && world.count == 0) || (!o.ledger_file.empty() && !has_world)) return std::nullopt;
    if (has_world) o.world = world;
    return o;
}

std::optional<sandbox::LoadOptions> parse_load(int argc, char** argv) {
    sandbox::LoadOptions o;
    bool bad = false;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--persistent") {
            o.persistent = true;
            continue;
        }
        if (flag == "--ride-out-restarts") {
            o.ride_out_restarts = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (broker_flag(flag, value, o.broker) || world_flag(flag, value, o.world, bad)) continue;
        if (flag == "--first") o.first = std::stoul(value);
        else if (flag == "--count") o.count = std::stoul(value);
        else if (flag == "--instances") o.instances = std::stoul(value);
        else if (flag == "--rate") o.rate = std::stod(value);
        else if (flag == "--in-flight") o.in_flight = std::stoul(value);
        else if (flag == "--timeout") o.timeout = std::chrono::seconds(std::stoul(value));
        else if (flag == "--settle-ms") o.settle = std::chrono::milliseconds(std::stoul(value));
        else if (flag == "--report") o.report_file = value;
        else if (flag == "--ledger") o.ledger_file = value;
        else if (flag == "--quillon-pid") o.watched.push_back({static_cast<pid_t>(std::stol(value)), "quillon"});
        else if (flag == "--network-pid") o.watched.push_back({static_cast<pid_t>(std::stol(value)), "network"});
        else return std::nullopt;
    }
    if (bad || !complete(o.broker) || o.world.count == 0 || o.report_file.empty() || o.instances == 0 ||
        (o.rate > 0 && o.in_flight > 0)) {
        return std::nullopt;
    }
    return o;
}

struct DriveOptions {
    sandbox::BrokerNames broker;
    std::size_t instances = 1;
    std::string requests_file;
    std::vector<std::string> logs;
    std::chrono::seconds timeout{120};
};

std::optional<DriveOptions> parse_drive(int argc, char** argv) {
    DriveOptions o;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (broker_flag(flag, value, o.broker)) continue;
        if (flag == "--instances") o.instances = std::stoul(value);
        else if (flag == "--requests") o.requests_file = value;
        else if (flag == "--log") o.logs.push_back(value);
        else if (flag == "--timeout") o.timeout = std::chrono::seconds(std::stoul(value));
        else return std::nullopt;
    }
    if (!complete(o.broker) || o.instances == 0) return std::nullopt;
    return o;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<sandbox::LogCounts> log_counts(const std::vector<std::string>& logs) {
    std::vector<sandbox::LogCounts> counts;
    for (const auto& path : logs) counts.push_back(sandbox::count_log_lines(read_file(path)));
    return counts;
}

sandbox::LogCounts total(const std::vector<sandbox::LogCounts>& counts) {
    sandbox::LogCounts sum;
    for (const auto& c : counts) sum += c;
    return sum;
}

int fail(const platform::Error& error) {
    std::fprintf(stderr, "sandbox: %s\n", error.message.c_str());
    return 1;
}

int drive(const DriveOptions& o) {
    auto link = sandbox::BrokerLink::connect(trimmed(read_file(o.broker.broker_url_file)));
    if (!link) return fail(link.error());
    auto watched = sandbox::watch_service(*link, o.broker.checkpoint_exchange, o.broker.completion_exchange);
    if (!watched) return fail(watched.error());
    const auto& checkpoint_tag = watched->checkpoint_tag;
    // Every instance consumes before the first request goes out, so they share the work.
    if (auto ready = sandbox::wait_for_consumers(*link, o.broker.intake_queue, o.instances, 60s); !ready) return fail(ready.error());

    const auto started_ms = platform::now_ms();
    std::vector<sandbox::ScenarioRequest> requests;
    if (o.requests_file.empty()) {
        requests = sandbox::scenario_requests(started_ms);
    } else {
        auto read = sandbox::requests_from_file(o.requests_file, started_ms);
        if (!read) return fail(read.error());
        requests = std::move(*read);
    }
    std::map<std::string, std::string> labels;
    for (const auto& r : requests) {
        if (!r.address.empty()) labels[r.address] = r.label;
        if (auto ok = link->publish(o.broker.intake_exchange, "900", r.body); !ok) return fail(ok.error());
    }
    std::printf("Published %zu requests to %zu instance(s); progress:\n", requests.size(), o.instances);
    std::fflush(stdout);

    sandbox::Observations seen;
    bool as_expected = true;
    const auto give_up = Clock::now() + o.timeout;
    std::optional<Clock::time_point> quiet_until;
    while (Clock::now() < give_up && (!quiet_until || Clock::now() < *quiet_until)) {
        auto message = link->next(250ms);
        if (!message) {
            // What was seen so far is still worth the report.
            std::fprintf(stderr, "sandbox: %s\n", message.error().message.c_str());
            as_expected = false;
            break;
        }
        if (*message) {
            const auto& m = **message;
            if (m.consumer_tag == checkpoint_tag) {
                if (auto span = sandbox::read_span(m.body)) {
                    const auto label = labels.contains(span->address) ? labels[span->address] : std::string("?");
                    std::printf("  %7.3f s  %-11s %-45s %s%s\n", (platform::now_ms() - started_ms) / 1000.0,
                                label.c_str(), span->name.c_str(),
                                span->ended_ms > 0 ? sandbox::duration_text(span->ended_ms - span->started_ms).c_str() : "",
                                span->error ? fmt::format("  error: {}", *span->error).c_str() : "");
                    seen.add_span(std::move(*span));
                }
            } else {
                seen.add_completion(m.body);
                std::printf("  %7.3f s  completion message published\n", (platform::now_ms() - started_ms) / 1000.0);
            }
            std::fflush(stdout);
        }
        seen.set_log_counts(total(log_counts(o.logs)));
        // Once everything has come to its end, a short quiet spell shows whether anything
        // (a second delivery, a second completion message) still follows.
        if (!quiet_until && seen.settled(requests)) quiet_until = Clock::now() + 2s;
    }

    const auto per_instance = log_counts(o.logs);
    seen.set_log_counts(total(per_instance));
    std::vector<sandbox::RequestReport> reports;
    for (const auto& r : requests) {
        reports.push_back(seen.report(r));
        as_expected = as_expected && reports.back().problems.empty();
    }
    std::printf("\nOutcomes:\n%s", sandbox::summary_table(reports).c_str());
    std::printf("\nTraces:\n");
    for (const auto& r : requests) std::printf("%s", seen.trace_tree(r).c_str());
    std::printf("\nInstances:\n");
    for (std::size_t i = 0; i < per_instance.size(); ++i) {
        std::printf("  instance %zu: %zu acknowledged, %zu republished, %zu undecodable dropped\n", i + 1,
                    per_instance[i].acknowledged, per_instance[i].republished, per_instance[i].undecodable);
    }
    if (!o.logs.empty()) {
        for (const auto& problem : seen.overall_problems(requests)) {
            std::printf("  UNEXPECTED: %s\n", problem.c_str());
            as_expected = false;
        }
    }
    std::printf("\n%s\n", as_expected ? "Every request ended as expected." : "Some requests did NOT end as expected.");
    return as_expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "keeper" && argc == 3) return make_keeper(argv[2]);
    if (command == "network" && argc >= 3) {
        auto options = parse_network(argc, argv);
        if (!options) return usage();
        return serve_network(argv[2], *options);
    }
    if (command == "load") {
        auto options = parse_load(argc, argv);
        if (!options) return usage();
        return sandbox::run_load(*options);
    }
    if (command == "drive") {
        auto options = parse_drive(argc, argv);
        if (!options) return usage();
        return drive(*options);
    }
    if (command == "capture") return sandbox::capture_command(argc, argv);
    if (command == "scan") return sandbox::scan_command(argc, argv);
    return usage();
}
