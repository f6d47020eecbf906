// The tpool:: commands.
#include "pool/tpool_int.h"

extern "C" THREADPKG_API int
Tpool_Init(Tcl_Interp *)
{
    return TCL_OK;
}
