/*
 * Gives the tool's commands their shared flag readers, usage text and file helpers. A command
 * offers each flag and value to the readers in turn; a reader stores the value and answers true,
 * or answers false so that the command can try its own flags. Once all flags are read, complete()
 * tells whether the broker names are all there.
 */
#include "tools/sandbox/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sandbox {

// Returns the status itself, so a command can end with `return usage()`.
int usage() {
    std::fputs(
        "usage: quillon_sandbox keeper FILE\n"
        "       quillon_sandbox drive --broker-url-file FILE --intake-exchange NAME --intake-queue NAME\n"
        "                             --checkpoint-exchange NAME --completion-exchange NAME\n"
        "                             [--instances N] [--requests FILE] [--log FILE]... [--timeout SECONDS]\n"
        "       quillon_sandbox network SETTINGS_FILE [--world-seed S --world-count N [--mix KIND=W,...]]\n"
        "                               [--latency-ms L] [--ledger FILE] [--path-key-file FILE]\n"
        "                               [--jito-calls-per-second N] [--runtime KEEPER_FILE]\n"
        "       quillon_sandbox load BROKER_ARGS --world-seed S --world-count N [--mix KIND=W,...]\n"
        "                            [--first I] [--count N] [--instances N] [--persistent]\n"
        "                            [--rate R | --in-flight K] [--timeout SECONDS] [--settle-ms MS]\n"
        "                            [--quillon-pid PID]... [--network-pid PID] [--ledger FILE] --report FILE\n"
        "                            [--ride-out-restarts]\n"
        "       quillon_sandbox check-requests REQUESTS_FILE\n"
        "       quillon_sandbox publish [--broker-url-file FILE] [--exchange NAME] REQUESTS_FILE\n"
        "       quillon_sandbox capture --broker-url-file FILE --intake-exchange NAME --checkpoint-exchange NAME\n"
        "                               --completion-exchange NAME --out DIR\n"
        "       quillon_sandbox scan --keeper FILE [--url-file FILE] [--secret NAME=FILE]... PATH...\n"
        "       quillon_sandbox soak-figures REPORT LEDGER yes|no\n"
        "       quillon_sandbox soak-crashes WORK_DIR\n",
        stderr);
    return 2;
}

// Any failure returns false before `path` is replaced, so the earlier contents stay. The partial
// file may remain and is truncated by the next attempt.
bool write_private_file(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // There is a single write and no retry, so a short count is treated as a failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // The rename is reached only after a full write. Both names are in the same directory, which
    // lets the rename replace the old file in one step.
    return written && ::rename(partial.c_str(), path.c_str()) == 0;
}

// True means the flag was recognized, not that its value was good: a bad mix also returns true, so
// the caller must look at `bad` as well. `bad` is only ever set here, so the caller has to start
// it at false.
bool world_flag(const std::string& flag, const std::string& value, WorldOptions& world, bool& bad) {
    if (flag == "--world-seed") world.seed = std::stoull(value);
    else if (flag == "--world-count") world.count = std::stoul(value);
    else if (flag == "--mix") {
        auto mix = parse_mix(value);
        if (!mix) {
            std::fprintf(stderr, "%s\n", mix.error().message.c_str());
            bad = true;
        } else {
            world.mix = *mix;
        }
    } else return false;
    return true;
}

// A flag given twice keeps its last value.
bool broker_flag(const std::string& flag, const std::string& value, BrokerNames& broker) {
    if (flag == "--broker-url-file") broker.broker_url_file = value;
    else if (flag == "--intake-exchange") broker.intake_exchange = value;
    else if (flag == "--intake-queue") broker.intake_queue = value;
    else if (flag == "--checkpoint-exchange") broker.checkpoint_exchange = value;
    else if (flag == "--completion-exchange") broker.completion_exchange = value;
    else return false;
    return true;
}

bool complete(const BrokerNames& b) {
    return !b.broker_url_file.empty() && !b.intake_exchange.empty() && !b.intake_queue.empty() &&
           !b.checkpoint_exchange.empty() && !b.completion_exchange.empty();
}

// Tells a file that cannot be opened (none) from an empty one (an empty string); read_file drops
// that difference.
std::optional<std::string> file_contents(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_file(const std::string& path) { return file_contents(path).value_or(""); }

// Only the end is trimmed: " ab \r\n" becomes " ab".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace sandbox
