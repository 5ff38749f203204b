/*
 * Takes SIGTERM and SIGINT on one detached thread that waits with sigwait, so the drain runs as
 * ordinary code and may lock or allocate, which a signal handler may not. The action passes
 * through a global under a mutex and is read afresh at every signal, so it can be registered after
 * the thread has started.
 */
#include "quillon/runtime/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace quillon::runtime {
namespace {

std::mutex drain_mutex;
std::function<void()> drain_action;

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Ends the process as the signal's default action does, so a supervisor sees it killed by it.
[[noreturn]] void end_by(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    // The watching thread inherited the block, and raise() signals the calling thread: still
    // blocked, the signal would only stay pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
    std::_Exit(128 + signal_number);  // not reached
}

void watch(sigset_t set) {
    bool draining = false;
    while (true) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        std::function<void()> drain;
        {
            // The action is copied out so that it runs without the lock held.
            std::lock_guard lock(drain_mutex);
            drain = drain_action;
        }
        if (draining || !drain) end_by(signal_number);
        draining = true;
        drain();
    }
}

}  // namespace

void watch_stop_signals() {
    const sigset_t set = stop_signal_set();
    // Must come before the thread is created: the thread inherits this mask, and sigwait needs its
    // signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch, set).detach();
}

void drain_on_stop_signal(std::function<void()> drain) {
    std::lock_guard lock(drain_mutex);
    drain_action = std::move(drain);
}

}  // namespace quillon::runtime
