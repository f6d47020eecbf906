// The package entry, on top of every subsystem: Thread_Init checks the core,
// runs the set-up of each subsystem in an interpreter and provides the
// package; Thread_SafeInit does the same for a safe interpreter. The only
// file that knows all five subsystems. Takes no lock itself.
#include "common/common.h"
#include "pool/tpool_int.h"
#include "sharedvars/sv_int.h"
#include "sync/sp_int.h"
#include "threads/threads_int.h"

#include <tclTomMath.h>

namespace {

// Threads and pool workers the package starts get the whole package in
// their interpreters through this hook, so that no subsystem calls up into
// the entry. Installed as the library is loaded, before any entry can run.
[[maybe_unused]] const bool packageInitInstalled = (Thr_SetPackageInit(Thread_Init, Thread_SafeInit), true);

} // namespace

extern "C" THREADPKG_API int
Thread_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, TCL_VERSION, 0) == nullptr) {
        return TCL_ERROR;
    }
    // tsv::incr goes on past the range of a long with Tcl's big integers,
    // as incr does.
    if (Tcl_TomMath_InitStubs(interp, TCL_VERSION) == nullptr) {
        return TCL_ERROR;
    }

    if (!Thr_TclIsThreaded(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Tcl core wasn't compiled for threading.", -1));
        return TCL_ERROR;
    }

    if (Thr_Init(interp) != TCL_OK) {
        return TCL_ERROR;
    }

    // Failures of the other subsystems' set-up do not fail the package.
    (void)Sv_SetupInterp(interp);
    (void)Sp_Init(interp);
    (void)Tpool_Init(interp);

    return Tcl_PkgProvide(interp, "Thread", "2.6");
}

extern "C" THREADPKG_API int
Thread_SafeInit(Tcl_Interp *interp)
{
    return Thread_Init(interp);
}
