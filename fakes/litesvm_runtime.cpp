/*
 * Runs a Node worker as a child process and exchanges JSON lines with it over two pipes. start
 * makes the pipes and spawns the worker, call writes one request and reads one reply, and the
 * destructor closes the pipes and reaps the child.
 */
#include "fakes/litesvm_runtime.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace fakes {

namespace {

// Set by the build: the worker script in the source tree.
constexpr const char* kWorker = QUILLON_LITESVM_WORKER;

// Two levels up from the script: tools/sandbox/litesvm_worker.js gives tools/node_modules/litesvm.
std::filesystem::path package_dir() {
    return std::filesystem::path(kWorker).parent_path().parent_path() / "node_modules" / "litesvm";
}

// A pipe may take only part of the text, so this loops until all is written and retries when a
// signal interrupts.
void write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the runtime worker no longer reads its input");
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

bool LiteSvmRuntime::available() {
    std::error_code ignored;
    return std::filesystem::exists(kWorker, ignored) && std::filesystem::exists(package_dir(), ignored);
}

std::unique_ptr<LiteSvmRuntime> LiteSvmRuntime::start() {
    if (!available()) throw std::runtime_error("LiteSVM is not installed in tools/ (run scripts/setup.sh)");
    std::array<int, 2> to_worker{};
    std::array<int, 2> from_worker{};
    // Close-on-exec keeps the child from inheriting the parent's ends. Were it to hold the write
    // end of its own input, it would see no end of file and the destructor would wait forever.
    if (::pipe2(to_worker.data(), O_CLOEXEC) != 0 || ::pipe2(from_worker.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make the runtime worker's pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 on 0 and 1 do not carry close-on-exec, so they survive into node.
    posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
    std::string node = "node";
    std::string worker = kWorker;
    std::array<char*, 3> argv{node.data(), worker.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) {
        ::close(to_worker[1]);
        ::close(from_worker[0]);
        throw std::runtime_error("cannot start node for the runtime worker");
    }
    return std::unique_ptr<LiteSvmRuntime>(new LiteSvmRuntime(pid, to_worker[1], from_worker[0]));
}

LiteSvmRuntime::~LiteSvmRuntime() {
    ::close(to_worker_);
    ::close(from_worker_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

nlohmann::json LiteSvmRuntime::call(const nlohmann::json& request) {
    // Held across write and read, since replies are matched to requests by order alone.
    std::lock_guard lock(mutex_);
    write_all(to_worker_, request.dump() + "\n");
    // An earlier read may already have brought in a whole line.
    std::size_t end = pending_.find('\n');
    std::array<char, 65536> buffer{};
    while (end == std::string::npos) {
        const ssize_t n = ::read(from_worker_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the runtime worker ended");
        pending_.append(buffer.data(), static_cast<std::size_t>(n));
        end = pending_.find('\n');
    }
    auto reply = nlohmann::json::parse(pending_.substr(0, end));
    // Removed before the error check, so a refused call does not leave its reply for the next one.
    pending_.erase(0, end + 1);
    if (reply.contains("error")) throw std::runtime_error("the runtime refused a call: " + reply["error"].dump());
    return reply;
}

}  // namespace fakes
