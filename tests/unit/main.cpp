// Entry of the C++ unit tests: creates one interpreter with the real Tcl
// library and initialises the package in it, which also sets up the stubs
// table that the package's own code calls through.
#undef USE_TCL_STUBS
#include <tcl.h>

#include <gtest/gtest.h>

#include "threadpkg.h"

Tcl_Interp *unitInterp = nullptr;

int
main(int argc, char **argv)
{
    Tcl_FindExecutable(argv[0]);
    unitInterp = Tcl_CreateInterp();
    if (Thread_Init(unitInterp) != TCL_OK) {
        fprintf(stderr, "Thread_Init failed: %s\n", Tcl_GetStringResult(unitInterp));
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    Tcl_DeleteInterp(unitInterp);
    return rc;
}
