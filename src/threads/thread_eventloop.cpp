// The per-thread event loop, unwinding and thread::configure.
#include "threads/threads_int.h"

int
Thr_WaitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_UnwindObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_ConfigureObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}
