// The interpreter shared by every input of a fuzz target: created with the
// real Tcl library before the stubs table exists, so this unit calls Tcl
// directly; Thread_Init then sets the table up for the package's code.
#undef USE_TCL_STUBS
#include <tcl.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz.h"
#include "threadpkg.h"

Tcl_Interp *
Fuzz_Interp()
{
    static Tcl_Interp *interp = nullptr;
    if (interp == nullptr) {
        Tcl_FindExecutable("fuzz");
        interp = Tcl_CreateInterp();
        if (Thread_Init(interp) != TCL_OK) {
            std::fprintf(stderr, "Thread_Init failed: %s\n", Tcl_GetStringResult(interp));
            std::abort();
        }
    }
    return interp;
}

// Called by libFuzzer before the first input, so the set-up's allocations
// are not taken for leaks of an input.
extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz_Interp();
    return 0;
}

void
Fuzz_Fail(const char *file, int line, const char *what, const std::string &detail)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, what, detail.c_str());
    std::abort();
}
