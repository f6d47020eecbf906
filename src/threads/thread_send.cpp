// Sending scripts between threads and reporting script failures.
#include "threads/threads_int.h"

int
Thr_SendObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_BroadcastObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_ErrorProcObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}
