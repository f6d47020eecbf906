// Shared by the C++ unit tests: the interpreter made by main, and a bounded
// wait on state that other threads change.
#ifndef THREAD_TESTS_UNIT_H
#define THREAD_TESTS_UNIT_H

#include <tcl.h>

#include <chrono>
#include <functional>
#include <thread>

extern Tcl_Interp *unitInterp;

constexpr auto unitWaitBound = std::chrono::seconds(10);

// True once done() holds; false when unitWaitBound passed first, so a fault
// fails the test instead of hanging it. Polls instead of sleeping a fixed
// time.
inline bool
WaitFor(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + unitWaitBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif
