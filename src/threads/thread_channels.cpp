// Moving channels between threads.
#include "threads/threads_int.h"

int
Thr_TransferObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_DetachObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_AttachObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_PurgeChannelEvent(Tcl_Event *)
{
    return 0;
}

void
Thr_ChannelSweep(Tcl_ThreadId)
{
}
