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
//                                           and off (network_control.hpp). With --runtime
//                                           KEEPER_FILE every transaction executes in the real
//                                           Solana runtime, that keeper paying fees and tips.
//   quillon_sandbox load BROKER WORLD [--first I] [--count N] [--instances N] [--persistent]
//                        [--rate R | --in-flight K] [--timeout SECONDS] [--settle-ms MS]
//                        [--quillon-pid PID]... [--network-pid PID] [--ledger FILE] --report FILE
//                        [--ride-out-restarts]
//                                           publishes the world's requests, follows each to its
//                                           end and writes the measurements; exit 0 when every
//                                           one landed (and, with the network's ledger, landed
//                                           there exactly once and was not closed as failed);
//                                           --ride-out-restarts: for runs
//                                           that restart the broker (load.hpp)
//
//   WORLD:  --world-seed S --world-count N [--mix withdrawal=W,claim=C,sweep=S,swap=P]
//   BROKER: what `stack_broker_args` prints
//   quillon_sandbox drive OPTIONS           publishes the requests, shows their progress, prints
//                                           the outcome table and the traces; exit 0 when every
//                                           request came to what it had to
//   quillon_sandbox check-requests FILE    whether FILE holds a JSON array of requests that drive
//                                           --requests can publish; exit 2 with the reason when not
//   quillon_sandbox publish [--broker-url-file FILE] [--exchange NAME] REQUESTS_FILE
//                                           publishes the JSON requests of the file to the intake
//                                           exchange (routing key "900", persistent); the broker
//                                           URL from FILE or INTENT_EXECUTION_AMQP_URL
//   quillon_sandbox capture OPTIONS         copies every message on the service's exchanges to
//                                           files until SIGINT/SIGTERM (capture_command.cpp)
//   quillon_sandbox scan OPTIONS PATH...    looks for every spelling of the run's secrets in
//                                           everything the run produced (secret_scan.hpp)
//   quillon_sandbox soak-figures REPORT LEDGER yes|no
//   quillon_sandbox soak-crashes WORK_DIR   the reliability run's headline figures
//                                           (soak_verdict.hpp)
//
// Nothing secret is ever written to standard output or error: the keypair goes only to its file,
// and the broker URL is read from a file (a command line is visible to every user).

#include <string>

#include "tools/sandbox/capture.hpp"
#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/commands.hpp"
#include "tools/sandbox/secret_scan.hpp"
#include "tools/sandbox/soak_verdict.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return sandbox::usage();
    const std::string command = argv[1];
    if (command == "keeper") return sandbox::keeper_command(argc, argv);
    if (command == "network") return sandbox::network_command(argc, argv);
    if (command == "load") return sandbox::load_command(argc, argv);
    if (command == "drive") return sandbox::drive_command(argc, argv);
    if (command == "check-requests") return sandbox::check_requests_command(argc, argv);
    if (command == "publish") return sandbox::publish_command(argc, argv);
    if (command == "capture") return sandbox::capture_command(argc, argv);
    if (command == "scan") return sandbox::scan_command(argc, argv);
    if (command == "soak-figures") return sandbox::soak_figures_command(argc, argv);
    if (command == "soak-crashes") return sandbox::soak_crashes_command(argc, argv);
    return sandbox::usage();
}
