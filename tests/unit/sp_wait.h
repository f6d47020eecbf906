// Bounded waiting for the sync unit tests: spin (yielding) on observable
// state instead of sleeping, and give up after a bound so a fault fails the
// test instead of hanging it.
#ifndef THREAD_TESTS_SP_WAIT_H
#define THREAD_TESTS_SP_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

constexpr auto spWaitBound = std::chrono::seconds(10);

// True once done() holds; false when spWaitBound passed first.
inline bool
SpWaitFor(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + spWaitBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

#endif
