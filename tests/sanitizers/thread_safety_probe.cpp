// Compiled (syntax only) by thread_safety_probe.cmake with -Wthread-safety:
// each function below breaks the lock discipline once, through the
// annotated types of src/common/lock.h or the scoped element access of the
// shared variables, and must draw its diagnostic.
#include "common/lock.h"
#include "sharedvars/sv_int.h"

namespace {

Thr_Mutex probeLock;
int probeCount GUARDED_BY(probeLock) = 0;

void
Probe_NeedsLock() REQUIRES(probeLock)
{
    probeCount++;
}

// A guarded field written without its lock.
void
Probe_UnguardedWrite()
{
    probeCount = 1;
}

// A function that requires the lock, called without it.
void
Probe_CallWithoutLock()
{
    Probe_NeedsLock();
}

// A lock still held when the function returns.
void
Probe_LeftHeld()
{
    probeLock.Lock();
}

// An element read after its access let the bucket go.
int
Probe_ReadAfterRelease(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(nullptr, interp, objc, objv, 0);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    access.Release(SV_UNCHANGED);
    return access.item->stored != nullptr;
}

// An access released twice.
int
Probe_ReleaseTwice(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(nullptr, interp, objc, objv, 0);
    access.Release(SV_UNCHANGED);
    return access.Release(SV_UNCHANGED);
}

} // namespace

void
Probe_All(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Probe_UnguardedWrite();
    Probe_CallWithoutLock();
    Probe_LeftHeld();
    Probe_ReadAfterRelease(interp, objc, objv);
    Probe_ReleaseTwice(interp, objc, objv);
}
