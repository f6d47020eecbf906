// The synchronisation commands thread::mutex, thread::rwmutex, thread::cond
// and thread::eval.
#include "sync/sp_int.h"

extern "C" THREADPKG_API int
Sp_Init(Tcl_Interp *)
{
    return TCL_OK;
}
