// Private interface of the sharedvars subsystem.
#ifndef THREAD_SV_INT_H
#define THREAD_SV_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

// Per-interpreter set-up of the shared-variable and keyed-list commands; run
// by Thread_Init for every interpreter.
int Sv_SetupInterp(Tcl_Interp *interp);

#endif // THREAD_SV_INT_H
