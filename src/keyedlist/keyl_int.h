// Private interface of the keyedlist subsystem.
#ifndef THREAD_KEYL_INT_H
#define THREAD_KEYL_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

// Registers the keyedList type and creates keylget, keylset, keyldel and
// keylkeys in interp; run for every interpreter by Sv_SetupInterp.
void Keyl_Init(Tcl_Interp *interp);

#endif // THREAD_KEYL_INT_H
