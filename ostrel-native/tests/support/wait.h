// Waiting in a test for something another thread or process does. A test waits for the event itself,
// polling it, with a bound generous enough that a machine with both cores busy only makes it slower:
// the bound is there to end a test that would otherwise hang, never to measure speed.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::testing {

inline constexpr std::chrono::milliseconds kEventBound = std::chrono::seconds(30);

// Polls `done` until it returns true or `limit` has passed; returns its last answer.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kEventBound,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace ostrel::testing
