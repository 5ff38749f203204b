#pragma once

// SIGTERM and SIGINT as the service takes them. A supervisor stops the service with one of them
// on every deploy: once the service consumes, the first one starts a drain (the requests in
// flight run to their end) and a second one ends the process at once. Before that, while
// nothing is in flight, the first one ends the process at once.
//
// Signals belong to the whole process, so this is the one process-wide state of the service.

#include <functional>

namespace quillon::runtime {

// Blocks SIGTERM and SIGINT in the calling thread, which every thread started afterwards inherits,
// and starts the thread that waits for them. Called first in main, before any other thread.
void watch_stop_signals();

// From now on, the first of the signals calls `drain` on the watching thread (which must return
// at once) instead of ending the process; a later one ends it as its default action does.
void drain_on_stop_signal(std::function<void()> drain);

}  // namespace quillon::runtime
