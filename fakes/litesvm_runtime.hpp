#pragma once

// The real Solana runtime behind the fake network: LiteSVM (the Agave runtime as a library) in a
// Node child process (tools/sandbox/litesvm_worker.js), driven over a pipe with one JSON line per
// call and one line per reply. It checks what a validator checks and the fake alone does not:
// signatures, lookup tables from their real layout, account locks, compute budget, fees, rent.
// Its programs are stand-ins made by tools/sandbox/standin_program.js.

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace fakes {

class LiteSvmRuntime {
public:
    // Whether the worker and its package are installed (scripts/setup.sh's npm ci in tools/).
    static bool available();
    // Starts the worker; throws std::runtime_error when it cannot.
    static std::unique_ptr<LiteSvmRuntime> start();

    LiteSvmRuntime(const LiteSvmRuntime&) = delete;
    LiteSvmRuntime& operator=(const LiteSvmRuntime&) = delete;
    // Closes the worker's input, which ends it, and waits for it.
    ~LiteSvmRuntime();

    // One request and its reply; throws std::runtime_error when the worker is gone or answers
    // with an error. Calls from several threads take turns.
    nlohmann::json call(const nlohmann::json& request);

private:
    LiteSvmRuntime(pid_t pid, int to_worker, int from_worker) : pid_(pid), to_worker_(to_worker), from_worker_(from_worker) {}

    std::mutex mutex_;
    pid_t pid_;
    int to_worker_;
    int from_worker_;
    std::string pending_;  // read past the last reply
};

}  // namespace fakes
