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

#endif // THREAD_SV_INT_H
