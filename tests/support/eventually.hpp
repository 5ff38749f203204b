#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` until it holds or `limit` of real time has passed; true when it held. The
// limit is generous on purpose: it only bounds a test that would otherwise hang, and a loaded
// machine must not reach it.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
