// Thread creation, holds, exit and join, and the thread exit handler.
#include "threads/threads_int.h"

int
Thr_CreateObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_PreserveObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_ReleaseObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_ExitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

int
Thr_JoinObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    return Thr_NotImplemented(interp, objv[0]);
}

void
Thr_OnExit(ClientData clientData)
{
    if (clientData != nullptr && clientData != emptyResultMarker) {
        Tcl_Free(static_cast<char *>(clientData));
    }
    MutexGuard guard(&registryLock);
    Thr_Unlink(Thr_OwnRecord());
}
