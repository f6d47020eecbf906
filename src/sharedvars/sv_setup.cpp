// Per-interpreter set-up of the shared-variable commands: the keyed-list
// commands, the one-time filling of the tsv:: command table, the commands in
// this interpreter, and the one-time creation of the store. Takes only the
// builders' once-mutexes and svRegistryMutex (inside the builders).
#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

int
Sv_SetupInterp(Tcl_Interp *interp)
{
    Keyl_Init(interp);

    // The order of the builders fixes the order of the rows, newest first,
    // and so which row wins a handle method lookup.
    Sv_AddKeylistCommands();
    Sv_AddBasicCommands();
    Sv_AddListCommands();

    Sv_InitBuiltinTypes();
    Sv_CreateCommands(interp);
    Sv_InitStore();
    return TCL_OK;
}
