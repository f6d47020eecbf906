// Shared by the C++ unit tests: the interpreter made by main, script
// evaluation, and a bounded wait on state that other threads change.
#ifndef THREAD_TESTS_UNIT_H
#define THREAD_TESTS_UNIT_H

#include <tcl.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern Tcl_Interp *unitInterp;

// Evaluates script at global level in interp: the result text, and the
// completion code in *code when asked for.
inline std::string
Eval(Tcl_Interp *interp, const std::string &script, int *code = nullptr)
{
    int rc = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
    if (code != nullptr) {
        *code = rc;
    }
    return Tcl_GetStringResult(interp);
}

// The same in the unit interpreter.
inline std::string
Eval(const std::string &script, int *code = nullptr)
{
    return Eval(unitInterp, script, code);
}

// Evaluates script in the unit interpreter; the test fails unless it
// succeeds. The result text.
inline std::string
EvalOk(const std::string &script)
{
    int code = TCL_ERROR;
    std::string result = Eval(script, &code);
    EXPECT_EQ(code, TCL_OK) << script << ": " << result;
    return result;
}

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
