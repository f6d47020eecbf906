// tsv::array and binding shared arrays to persistent stores.
#include "sharedvars/sv_int.h"

int
Sv_ArrayObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[])
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, Tcl_GetString(objv[0]), " is not implemented yet", nullptr);
    return TCL_ERROR;
}

extern "C" THREADPKG_API void
Sv_AddStoreHandler(const SvStoreHandler *)
{
}
