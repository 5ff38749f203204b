// quillon_sandbox load BROKER WORLD ...: the load driver's command line (usage in main.cpp; the
// driver in load.hpp).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/commands.hpp"
#include "tools/sandbox/load.hpp"

namespace sandbox {

namespace {

// Reading starts at argv[2], after the program name and the command word. Any malformed line
// yields none, which load_command answers with the usage text. A repeated flag overwrites its
// earlier value, except the two pid flags, which add one watched process each.
std::optional<LoadOptions> parse_load(int argc, char** argv) {
    LoadOptions o;
    bool bad = false;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        // The two switches are matched before a value is fetched; further down they would swallow
        // the flag that follows them.
        if (flag == "--persistent") {
            o.persistent = true;
            continue;
        }
        if (flag == "--ride-out-restarts") {
            o.ride_out_restarts = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        // Steps past the value, so the loop's own increment lands on the next flag.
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
    // `bad` is looked at only here, once every flag has been read. Pacing and an in-flight limit
    // exclude each other: `--rate 50 --in-flight 10` is refused, while `--rate 0 --in-flight 10`
    // passes because 0 means no pacing.
    if (bad || !complete(o.broker) || o.world.count == 0 || o.report_file.empty() || o.instances == 0 ||
        (o.rate > 0 && o.in_flight > 0)) {
        return std::nullopt;
    }
    return o;
}

}  // namespace

int load_command(int argc, char** argv) {
    auto options = parse_load(argc, argv);
    if (!options) return usage();
    return run_load(*options);
}

}  // namespace sandbox
