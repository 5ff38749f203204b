/*
 * Runs a child to its end on top of RunningProcess: wait, kill on timeout, then copy the status
 * and both streams into the result.
 */
#include "tests/support/process.hpp"

#include "tests/support/running_process.hpp"

namespace test_support {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
                          const std::string& cwd) {
    RunningProcess process(program, args, env, cwd);
    ProcessResult result;
    auto status = process.wait_for_exit(timeout);
    if (!status) {
        result.timed_out = true;
        process.kill_now();
        // kill_now normally reaps the child itself, so this just returns the stored status,
        // typically 137 (128 + SIGKILL's 9).
        status = process.wait_for_exit(timeout);
    }
    result.exit_status = status.value_or(-1);
    result.out = process.out();
    result.err = process.err();
    return result;
}

}  // namespace test_support
