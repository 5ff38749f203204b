// quillon_sandbox capture --broker-url-file FILE --intake-exchange NAME --checkpoint-exchange NAME
//                         --completion-exchange NAME --out DIR
//
// Keeps a copy of every message the service's exchanges carry, for the secret scan: the intake
// exchange's (the requests as published and every request the service republished), the
// checkpoint events and the completion messages, one body per line in
// DIR/{intake,checkpoints,completions}.jsonl. Runs until SIGINT or SIGTERM. When the broker
// goes away (a restart on purpose) it connects again every half second and goes on; the
// counts it prints at the end say how often it had to. DIR/ready appears once it watches.

#include <signal.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "quillon/chain.hpp"
#include "tools/sandbox/broker_link.hpp"
#include "tools/sandbox/capture.hpp"

namespace sandbox {

namespace {

using namespace std::chrono_literals;

struct CaptureOptions {
    std::string broker_url_file;
    std::string intake_exchange;
    std::string checkpoint_exchange;
    std::string completion_exchange;
    std::string out_dir;
};

std::optional<CaptureOptions> parse(int argc, char** argv) {
    CaptureOptions o;
    const std::map<std::string, std::string*> flags = {
        {"--broker-url-file", &o.broker_url_file},         {"--intake-exchange", &o.intake_exchange},
        {"--checkpoint-exchange", &o.checkpoint_exchange}, {"--completion-exchange", &o.completion_exchange},
        {"--out", &o.out_dir},
    };
    for (int i = 2; i + 1 < argc; i += 2) {
        const auto flag = flags.find(argv[i]);
        if (flag == flags.end()) return std::nullopt;
        *flag->second = argv[i + 1];
    }
    if (argc % 2 != 0) return std::nullopt;
    for (const auto& [name, value] : flags) {
        if (value->empty()) return std::nullopt;
    }
    return o;
}

struct Watch {
    std::string exchange;
    std::string type;
    std::string routing_key;
    std::ofstream out;
    std::string tag;
    std::size_t messages = 0;
};

// One connection's life: declares, binds and copies until the connection fails or a stop
// signal is pending. True when it stopped for the signal. Once the first binding stands, the
// file `ready` tells the caller that nothing published from then on is missed.
bool capture_until_broken(BrokerLink& link, std::array<Watch, 3>& watches, const std::string& ready_file) {
    for (auto& w : watches) {
        if (auto declared = link.declare_exchange(w.exchange, w.type); !declared) return false;
        auto tag = link.watch(w.exchange, w.routing_key);
        if (!tag) return false;
        w.tag = *tag;
    }
    std::ofstream(ready_file).flush();
    while (true) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM)) return true;
        auto message = link.next(200ms);
        if (!message) return false;
        if (!*message) continue;
        for (auto& w : watches) {
            if (w.tag != (*message)->consumer_tag) continue;
            w.out << (*message)->body << '\n';
            w.out.flush();
            ++w.messages;
        }
    }
}

}  // namespace

int capture_command(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fputs("usage: quillon_sandbox capture --broker-url-file FILE --intake-exchange NAME "
                   "--checkpoint-exchange NAME --completion-exchange NAME --out DIR\n",
                   stderr);
        return 2;
    }
    // Stop signals stay pending and are looked at between messages, so a line is never cut.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::array<Watch, 3> watches{
        Watch{options->intake_exchange, "direct", std::string(quillon::kChainIdText), {}, {}, 0},
        Watch{options->checkpoint_exchange, "fanout", "", {}, {}, 0},
        Watch{options->completion_exchange, "direct", std::string(quillon::kChainIdText), {}, {}, 0},
    };
    const std::array<const char*, 3> files{"intake.jsonl", "checkpoints.jsonl", "completions.jsonl"};
    for (std::size_t i = 0; i < watches.size(); ++i) {
        watches[i].out.open(options->out_dir + "/" + files[i], std::ios::app);
        if (!watches[i].out) {
            std::fprintf(stderr, "capture: cannot write %s/%s\n", options->out_dir.c_str(), files[i]);
            return 1;
        }
    }

    std::size_t connections = 0;
    bool stopped = false;
    while (!stopped) {
        auto link = BrokerLink::connect_with_url_file(options->broker_url_file);
        if (link) {
            ++connections;
            stopped = capture_until_broken(*link, watches, options->out_dir + "/ready");
        }
        if (!stopped) {
            // The broker is down or restarting; a stop signal ends the wait at once.
            const timespec half_second{0, 500'000'000};
            int signal = sigtimedwait(&stop_signals, nullptr, &half_second);
            stopped = signal == SIGINT || signal == SIGTERM;
        }
    }
    std::printf("capture: connections=%zu intake=%zu checkpoints=%zu completions=%zu\n", connections,
                watches[0].messages, watches[1].messages, watches[2].messages);
    return 0;
}

}  // namespace sandbox
