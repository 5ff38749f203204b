// quillon_sandbox publish [--broker-url-file FILE] [--exchange NAME] REQUESTS_FILE: publishes the
// JSON requests of a file to the intake exchange as the network's producers do (routing key
// "900", persistent). The broker URL, which carries the password, comes from the file or from
// INTENT_EXECUTION_AMQP_URL, never from the command line (every user of the machine can list
// it); the exchange from the flag or INTENT_EXECUTION_EXCHANGE.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/time_source.hpp"
#include "tools/sandbox/broker_link.hpp"
#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/commands.hpp"
#include "tools/sandbox/scenario.hpp"

namespace sandbox {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

int publish_usage() {
    std::fputs("usage: quillon_sandbox publish [--broker-url-file FILE] [--exchange NAME] REQUESTS_FILE\n"
               "  the broker URL from FILE or INTENT_EXECUTION_AMQP_URL, the exchange from --exchange or\n"
               "  INTENT_EXECUTION_EXCHANGE; REQUESTS_FILE holds a JSON array of requests (a string element\n"
               "  is published as it stands)\n",
               stderr);
    return 2;
}

}  // namespace

int publish_command(int argc, char** argv) {
    std::string url_file;
    std::optional<std::string> exchange = environment("INTENT_EXECUTION_EXCHANGE");
    std::string requests_file;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--broker-url-file" && i + 1 < argc) {
            url_file = argv[++i];
        } else if (arg == "--exchange" && i + 1 < argc) {
            exchange = argv[++i];
        } else if (!arg.starts_with("--") && requests_file.empty()) {
            requests_file = arg;
        } else {
            return publish_usage();
        }
    }
    if (requests_file.empty() || !exchange || exchange->empty()) return publish_usage();
    const std::optional<std::string> url =
        url_file.empty() ? environment("INTENT_EXECUTION_AMQP_URL") : file_contents(url_file);
    if (!url) {
        std::fputs(url_file.empty() ? "INTENT_EXECUTION_AMQP_URL is not set and no --broker-url-file was given\n"
                                    : "cannot read the broker URL file\n",
                   stderr);
        return 2;
    }
    auto requests = requests_from_file(requests_file, platform::TimeSource().wall_ms());
    if (!requests) {
        std::fprintf(stderr, "%s\n", requests.error().message.c_str());
        return 2;
    }
    auto link = BrokerLink::connect(trimmed(*url));
    if (!link) {
        std::fprintf(stderr, "%s\n", link.error().message.c_str());
        return 1;
    }
    for (std::size_t i = 0; i < requests->size(); ++i) {
        if (auto published = link->publish(*exchange, "900", (*requests)[i].body); !published) {
            std::fprintf(stderr, "request %zu not published: %s\n", i + 1, published.error().message.c_str());
            return 1;
        }
    }
    std::printf("Published %zu requests to exchange \"%s\" (routing key \"900\")\n", requests->size(),
                exchange->c_str());
    return 0;
}

}  // namespace sandbox
