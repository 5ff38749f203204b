#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int exit_status = -1;  // exit code, or 128 + signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs `program` with `args` (without argv[0]) and exactly the environment `env`, in `cwd`
// (empty: the current directory); kills it after `timeout`.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
                          const std::string& cwd = {});

}  // namespace test_support
