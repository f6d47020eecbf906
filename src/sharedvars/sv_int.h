// Private interface of the sharedvars subsystem.
#ifndef THREAD_SV_INT_H
#define THREAD_SV_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

// Per-interpreter set-up of the shared-variable and keyed-list commands; run
// by Thread_Init for every interpreter.
int Sv_SetupInterp(Tcl_Interp *interp);

// Builders of the process-wide tsv:: command table; each fills its rows once.
void Sv_AddKeylistCommands();
void Sv_AddListCommands();

// tsv::array (sv_array.cpp).
int Sv_ArrayObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

#endif // THREAD_SV_INT_H
