// quillon_sandbox: the pieces of scripts/sandbox.sh that are easier in C++ than in the shell.
//
//   quillon_sandbox keeper FILE             a fresh keeper keypair, base58, in FILE (mode 0600)
//   quillon_sandbox network SETTINGS_FILE   serves the fake network until SIGINT/SIGTERM; once
//                                           it listens, writes the endpoint settings to the file
//   quillon_sandbox drive OPTIONS           publishes the requests, shows their progress, prints
//                                           the outcome table and the traces; exit 0 when every
//                                           request came to what it had to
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
#include "tests/support/fake_network.hpp"
#include "tools/sandbox/broker_link.hpp"
#include "tools/sandbox/report.hpp"
#include "tools/sandbox/scenario.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int usage() {
    std::fputs(
        "usage: quillon_sandbox keeper FILE\n"
        "       quillon_sandbox network SETTINGS_FILE\n"
        "       quillon_sandbox drive --broker-url-file FILE --intake-exchange NAME --intake-queue NAME\n"
        "                             --checkpoint-exchange NAME --completion-exchange NAME\n"
        "                             [--instances N] [--requests FILE] [--log FILE]... [--timeout SECONDS]\n",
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

int serve_network(const std::string& settings_path) {
    // Signals are taken by sigwait below, not by a handler: the servers' threads never see them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The main node and two fan-out nodes; two block engines, the first of which is polled.
    test_support::FakeNetwork net(test_support::FakeNetworkOptions{.rpc_endpoints = 3, .jito_engines = 2});
    sandbox::seed_network(net);
    net.tip_floor().set_standing("/heartbeat", test_support::Act::result({{"status", "ok"}}));

    std::string settings;
    settings += setting("SOLANA_RPC_URL", net.rpc(0).url());
    settings += setting("TX_RPCS", net.rpc(1).url() + "," + net.rpc(2).url());
    settings += setting("JITO_RPCS", net.url_list(test_support::Service::jito));
    settings += setting("SOLANA_QUOTE_URL", net.aggregator().url());
    settings += setting("BLS_SIGNATURE_SERVER_BASE_URL", net.signature_service().url());
    settings += setting("TRELK_WORKER_URL", net.tip_floor().url());
    settings += setting("HEARTBEAT_URL", net.tip_floor().url() + "/heartbeat");
    settings += setting("SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES", sandbox::lookup_table_address().to_base58());
    if (!write_private_file(settings_path, settings)) {
        std::fputs("Cannot write the fake network's settings file\n", stderr);
        return 1;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    net.stop();
    return 0;
}

struct DriveOptions {
    std::string broker_url_file;
    std::string intake_exchange;
    std::string intake_queue;
    std::string checkpoint_exchange;
    std::string completion_exchange;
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
        if (flag == "--broker-url-file") o.broker_url_file = value;
        else if (flag == "--intake-exchange") o.intake_exchange = value;
        else if (flag == "--intake-queue") o.intake_queue = value;
        else if (flag == "--checkpoint-exchange") o.checkpoint_exchange = value;
        else if (flag == "--completion-exchange") o.completion_exchange = value;
        else if (flag == "--instances") o.instances = std::stoul(value);
        else if (flag == "--requests") o.requests_file = value;
        else if (flag == "--log") o.logs.push_back(value);
        else if (flag == "--timeout") o.timeout = std::chrono::seconds(std::stoul(value));
        else return std::nullopt;
    }
    if (o.broker_url_file.empty() || o.intake_exchange.empty() || o.intake_queue.empty() ||
        o.checkpoint_exchange.empty() || o.completion_exchange.empty() || o.instances == 0) {
        return std::nullopt;
    }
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
    auto link = sandbox::BrokerLink::connect(trimmed(read_file(o.broker_url_file)));
    if (!link) return fail(link.error());
    if (auto ok = link->declare_exchange(o.checkpoint_exchange, "fanout"); !ok) return fail(ok.error());
    if (auto ok = link->declare_exchange(o.completion_exchange, "direct"); !ok) return fail(ok.error());
    auto checkpoint_tag = link->watch(o.checkpoint_exchange, "");
    if (!checkpoint_tag) return fail(checkpoint_tag.error());
    auto completion_tag = link->watch(o.completion_exchange, "900");
    if (!completion_tag) return fail(completion_tag.error());

    // Every instance consumes before the first request goes out, so they share the work.
    const auto ready_by = Clock::now() + 60s;
    while (link->consumers(o.intake_queue).value_or(0) < o.instances) {
        if (Clock::now() > ready_by) {
            std::fprintf(stderr, "sandbox: the intake queue did not get %zu consumers within a minute\n", o.instances);
            return 1;
        }
        std::this_thread::sleep_for(200ms);
    }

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
        if (auto ok = link->publish(o.intake_exchange, "900", r.body); !ok) return fail(ok.error());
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
            if (m.consumer_tag == *checkpoint_tag) {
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
    if (command == "network" && argc == 3) return serve_network(argv[2]);
    if (command == "drive") {
        auto options = parse_drive(argc, argv);
        if (!options) return usage();
        return drive(*options);
    }
    return usage();
}
