// quillon_sandbox network SETTINGS_FILE [WORLD] [--latency-ms L] [--ledger FILE] [--path-key-file FILE]
// [--jito-calls-per-second N] [--runtime KEEPER_FILE]: serves the fake network until SIGINT/SIGTERM
// (usage in main.cpp). With a limit the block engines answer N calls a second each (429 beyond) and
// the settings file asks the service to keep to it. With --runtime every transaction executes in
// the real Solana runtime, the keeper of the keypair in KEEPER_FILE paying fees and tips.

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_network.hpp"
#include "solana/keypair.hpp"
#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/commands.hpp"
#include "tools/sandbox/network_control.hpp"
#include "tools/sandbox/scenario.hpp"
#include "tools/sandbox/world.hpp"

namespace sandbox {

namespace {

std::string setting(const char* name, const std::string& value) { return fmt::format("{}='{}'\n", name, value); }

struct NetworkOptions {
    std::optional<WorldOptions> world;
    std::chrono::milliseconds latency{0};
    std::string ledger_file;
    std::string path_key_file;
    std::uint32_t jito_calls_per_second = 0;
    // On the real runtime, with the keeper of the keypair in this file paying; empty: off.
    std::string runtime_keeper_file;
};

// The endpoints of one service of the network.
EndpointsOf endpoints_of(fakes::FakeNetwork& net, std::size_t rpc_endpoints, std::size_t jito_engines) {
    return [&net, rpc_endpoints, jito_engines](fakes::Service service) {
        using fakes::Service;
        std::vector<fakes::FakeEndpoint*> out;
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
void add_latency(const EndpointsOf& endpoints, std::chrono::milliseconds latency) {
    using fakes::Service;
    for (const auto service : {Service::signature, Service::rpc, Service::jito, Service::aggregator, Service::tip_floor}) {
        for (auto* endpoint : endpoints(service)) endpoint->set_standing("*", fakes::Act::own_answer().after(latency));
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
    fakes::FakeNetwork net(fakes::FakeNetworkOptions{.rpc_endpoints = kRpcEndpoints,
                                                                   .jito_engines = kJitoEngines,
                                                                   .keep_records = !o.world.has_value(),
                                                                   .path_key = path_key,
                                                                   .workers_per_endpoint = kWorkers,
                                                                   .jito_calls_per_second = o.jito_calls_per_second,
                                                                   .runtime = !o.runtime_keeper_file.empty()});
    if (!o.runtime_keeper_file.empty()) {
        const auto keeper = solana::Keypair::from_base58(read_path_key(o.runtime_keeper_file));
        if (!keeper) {
            std::fputs("Cannot read the keeper keypair file\n", stderr);
            return 1;
        }
        seed_runtime(net, keeper->pubkey());
    }
    std::optional<World> world;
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
            net.set_landing_listener([&world, ledger](const std::vector<fakes::ReceivedTransaction>& landed) {
                for (const auto& [index, signatures] : world->landings(landed)) {
                    std::fputs(ledger_line(world->entry(index), signatures).c_str(), ledger);
                }
                std::fflush(ledger);
            });
        }
    } else {
        seed_network(net);
    }
    const auto endpoints = endpoints_of(net, kRpcEndpoints, kJitoEngines);
    if (o.latency.count() > 0) add_latency(endpoints, o.latency);
    net.tip_floor().set_standing("/heartbeat", fakes::Act::result({{"status", "ok"}}).after(o.latency));
    // For scripts that switch faults on and off while the service runs (network_control.hpp).
    NetworkControl control(net, endpoints, o.latency);

    std::string settings;
    settings += setting("SOLANA_RPC_URL", net.rpc(0).url());
    settings += setting("TX_RPCS", net.rpc(1).url() + "," + net.rpc(2).url());
    settings += setting("JITO_RPCS", net.url_list(fakes::Service::jito));
    settings += setting("SOLANA_QUOTE_URL", net.aggregator().url());
    settings += setting("BLS_SIGNATURE_SERVER_BASE_URL", net.signature_service().url());
    settings += setting("TRELK_WORKER_URL", net.tip_floor().url());
    settings += setting("HEARTBEAT_URL", net.tip_floor().url() + "/heartbeat");
    settings += setting("SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", lookup_table_address().to_base58());
    settings += setting("NETWORK_CONTROL_URL", control.url());
    if (o.jito_calls_per_second > 0) {
        settings += setting("JITO_REQUESTS_PER_SECOND", std::to_string(o.jito_calls_per_second));
    }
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
    std::fprintf(stderr, "signatures: %zu\n", net.received_signature_count());
    std::fprintf(stderr, "jito calls refused for the rate limit: %zu\n", net.jito_rate_limited_calls());
    if (!o.runtime_keeper_file.empty()) std::fprintf(stderr, "runtime executions: %zu\n", net.runtime_executions());
    return 0;
}

std::optional<NetworkOptions> parse_network(int argc, char** argv) {
    NetworkOptions o;
    WorldOptions world;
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
        else if (flag == "--jito-calls-per-second") o.jito_calls_per_second = static_cast<std::uint32_t>(std::stoul(value));
        else if (flag == "--runtime") o.runtime_keeper_file = value;
        else return std::nullopt;
    }
    if (bad || (has_world && world.count == 0) || (!o.ledger_file.empty() && !has_world)) return std::nullopt;
    if (has_world) o.world = world;
    return o;
}

}  // namespace

int network_command(int argc, char** argv) {
    if (argc < 3) return usage();
    auto options = parse_network(argc, argv);
    if (!options) return usage();
    return serve_network(argv[2], *options);
}

}  // namespace sandbox
