// Per-interpreter set-up of the shared-variable commands.
#include "sharedvars/sv_int.h"

int
Sv_SetupInterp(Tcl_Interp *)
{
    return TCL_OK;
}
