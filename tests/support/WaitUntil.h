// Waiting in tests for a condition that no event announces: a counter of
// another thread, a register of a running board, a thread's state. Where
// an event exists (a monitor, a condition variable), tests wait on it.
#ifndef QUARN_TEST_WAIT_UNTIL_H
#define QUARN_TEST_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace quarn_test {

// Checks done() until it holds or `timeout` has passed, every `interval`
// (a zero interval only yields, for conditions that hold very briefly);
// true when it held. done() is checked once more at the deadline, so a
// condition met just then still counts.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds interval = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        if (interval.count() > 0)
            std::this_thread::sleep_for(interval);
        else
            std::this_thread::yield();
    }
    return true;
}

}  // namespace quarn_test

#endif
