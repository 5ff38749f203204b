/*
 * Starts a child with fork and execve and collects its two output streams through pipes. A reader
 * thread runs pump(), which appends to out_ and err_ under mutex_, while the test's thread polls
 * those strings or the child's exit status. Once the exit is seen, the reader is drained and
 * joined, so the output is settled before the status is returned.
 */
#include "tests/support/running_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

namespace {

// Counts matches that do not overlap: "aa" occurs once in "aaa".
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Exit code 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

RunningProcess::RunningProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env, const std::string& cwd) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops the child's original pipe ends at execve; the copies made by dup2 do not
    // inherit the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete, since its growth could move the
    // strings. All of this is built before fork, leaving the child only simple system calls to
    // make.
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // 126 marks a failed chdir and 127 a failed exec. _exit avoids running the parent's exit
        // handlers and flushing its copied stdio buffers in the child.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its write ends, or the reader would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    reader_ = std::thread([this] { pump(); });
}

RunningProcess::~RunningProcess() {
    kill_now();
    // Reached without a status only if kill_now's wait ran out; this blocks until the child is
    // reaped so no zombie stays behind.
    if (!exit_status_) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    stop_reader();
}

void RunningProcess::pump() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 2;
    while (open > 0 && !stop_reading_.load()) {
        // The 50 ms timeout lets the loop notice stop_reading_ even when no output arrives.
        if (poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors, so a finished stream is skipped. A hang-up still
            // leads to a read, because buffered data may remain before end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    std::lock_guard lock(mutex_);
    // Set after the last append, so whoever sees it true under the lock also sees the final text.
    streams_closed_ = true;
}

void RunningProcess::stop_reader() {
    // A process the child started may hold its streams open after it ended: read what is there,
    // then stop waiting for more.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < give_up) {
        {
            std::lock_guard lock(mutex_);
            if (streams_closed_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ends the reader if the streams are still open after the grace period. The joinable check
    // lets the destructor call this again after wait_for_exit has.
    stop_reading_.store(true);
    if (reader_.joinable()) reader_.join();
}

bool RunningProcess::wait_for(const std::string& text, bool in_err, std::chrono::milliseconds limit,
                              std::size_t times) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // The text is tested before the closed flag, so output written just before the end
            // still counts.
            if (occurrences(in_err ? err_ : out_, text) >= times) return true;
            if (streams_closed_) return false;
        }
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool RunningProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t times) {
    return wait_for(text, false, limit, times);
}

bool RunningProcess::wait_for_error_output(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(text, true, limit, 1);
}

std::optional<int> RunningProcess::wait_for_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the first status is kept and returned to later callers.
    if (exit_status_) return exit_status_;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_status_ = decode_status(status);
            // Collects the remaining output first, so out() and err() are settled when the caller
            // gets the status.
            stop_reader();
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RunningProcess::kill_now() {
    // After reaping, the system may give the pid to another process, so no signal is sent once a
    // status is stored.
    if (exit_status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
}

std::string RunningProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string RunningProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace test_support
