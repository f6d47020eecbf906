// Entry of the native half of tpool::redis: Tpoolredis_Init registers the
// connection and subscriber commands in ::tpool::redis; the package's Tcl
// files (sourced by pkgIndex.tcl) build the public commands on them. No lock.
#include "redis_int.h"

extern "C" __attribute__((visibility("default"))) int
Tpoolredis_Init(Tcl_Interp *interp)
{
    // A range, so that Tcl 9 accepts it as well as 8.6.
    if (Tcl_InitStubs(interp, "8.6-", 0) == nullptr) {
        return TCL_ERROR;
    }
    // Creating the commands creates ::tpool::redis as well.
    if (Rds_ConnInit(interp) != TCL_OK || Rds_SubscribeInit(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

// Safe interpreters get nothing: the package talks to the network.
extern "C" __attribute__((visibility("default"))) int
Tpoolredis_SafeInit(Tcl_Interp *interp)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                 "tpool::redis is not available in safe interpreters", -1));
    return TCL_ERROR;
}
