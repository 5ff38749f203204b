#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A child process that runs while the test talks to it: its standard output and error are
// collected as they come, and the test can wait for a text or for the exit. Dropping it kills the
// child (by its own pid) if it still runs.
class RunningProcess {
public:
    // Runs `program` with `args` (without argv[0]) and exactly the environment `env`, in `cwd`
    // (empty: the current directory).
    RunningProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& cwd = {});
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard output (or error) holds `text` at least `times` times; false when the
    // limit passes or the process ends first.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1);
    bool wait_for_error_output(const std::string& text, std::chrono::milliseconds limit);

    // The exit status (code, or 128 + signal) once the process has ended within `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

    void kill_now();

    std::string out() const;
    std::string err() const;

private:
    void pump();
    void stop_reader();
    bool wait_for(const std::string& text, bool in_err, std::chrono::milliseconds limit, std::size_t times);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    std::optional<int> exit_status_;
    std::atomic<bool> stop_reading_ = false;
    std::thread reader_;
};

}  // namespace test_support
