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
    // Tcl creates some process-wide mutexes on first use and publishes them
    // without a barrier; tclsh takes the preservation mutex in its main
    // thread before any other thread exists, and so does this program, so
    // that threads of the tests do not race to create it inside Tcl.
    Tcl_Preserve(unitInterp);
    Tcl_Release(unitInterp);
    if (Thread_Init(unitInterp) != TCL_OK) {
        fprintf(stderr, "Thread_Init failed: %s\n", Tcl_GetStringResult(unitInterp));
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    Tcl_DeleteInterp(unitInterp);
    return rc;
}
