// thread::sandbox: the limits trusted code puts on what safe interpreters
// take from the process; today the number of threads they run at once
// (counted in common/sandbox.cpp). Takes no lock.
#include "threads/threads_int.h"

namespace {

// A -maxthreads value: an integer from 0 to INT_MAX, read as every number
// of the package is (Thr_GetInt), so a wrapped value is refused.
int
Thr_GetThreadLimit(Tcl_Interp *interp, Tcl_Obj *word, int *limit)
{
    int value = 0;
    if (Thr_GetInt(interp, word, &value) != TCL_OK) {
        return TCL_ERROR;
    }
    if (value < 0) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "bad count \"", Tcl_GetString(word), "\": must be at least 0",
                         nullptr);
        return TCL_ERROR;
    }
    *limit = value;
    return TCL_OK;
}

} // namespace

// thread::sandbox ?-maxthreads ?count??
int
Thr_SandboxObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"-maxthreads", nullptr};
    Thr_FirstUse(interp);
    if (objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-maxthreads ?count??");
        return TCL_ERROR;
    }
    if (objc == 1) {
        Tcl_Obj *settings = Tcl_NewListObj(0, nullptr);
        Tcl_ListObjAppendElement(nullptr, settings, Tcl_NewStringObj(options[0], -1));
        Tcl_ListObjAppendElement(nullptr, settings, Tcl_NewIntObj(Thr_SandboxMaxThreads()));
        Tcl_SetObjResult(interp, settings);
        return TCL_OK;
    }
    int index = 0;
    if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", TCL_EXACT, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc == 2) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(Thr_SandboxMaxThreads()));
        return TCL_OK;
    }
    // A sandbox may read its limit, never move it.
    if (Tcl_IsSafe(interp)) {
        Thr_SafeDenied(interp, "set the thread limit");
        return TCL_ERROR;
    }
    int limit = 0;
    if (Thr_GetThreadLimit(interp, objv[2], &limit) != TCL_OK) {
        return TCL_ERROR;
    }
    Thr_SetSandboxMaxThreads(limit);
    Tcl_ResetResult(interp);
    return TCL_OK;
}
