// Test-only extension for the leak check: `leakcanary::leak size` takes a
// block from Tcl_Alloc and drops it. The canary run expects the leak
// sanitizer to report exactly that block, which proves that blocks from
// Tcl_Alloc are visible to it at all (see sysalloc.cpp); without that proof
// a clean leak run would mean nothing.
#include <tcl.h>

namespace {

// leakcanary::leak size
int
LeakCanary_LeakObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int size = 0;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "size");
        return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, objv[1], &size) != TCL_OK) {
        return TCL_ERROR;
    }
    if (size <= 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("size must be positive", -1));
        return TCL_ERROR;
    }
    // Touched, so the block is in use until the pointer is lost.
    char *block = static_cast<char *>(Tcl_Alloc(static_cast<unsigned int>(size)));
    block[0] = 1;
    return TCL_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
Leakcanary_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, TCL_VERSION, 0) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "leakcanary::leak", LeakCanary_LeakObjCmd, nullptr, nullptr);
    return TCL_OK;
}
