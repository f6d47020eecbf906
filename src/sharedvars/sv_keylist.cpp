// Shared keyed-list commands (tsv::keylset, tsv::keylget, tsv::keyldel,
// tsv::keylkeys): the keyed-list operations applied in place to a shared
// element's value, with values copied in and out by Sv_CopyObj. Each command
// holds the element's bucket lock from Sv_AcquireItem to Sv_ReleaseItem; the
// table builder takes keylBuilderMutex, then (inside Sv_AddCommand and
// Sv_AddObjTypeCopier) svRegistryMutex.
#include <atomic>

#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

namespace {

std::atomic<bool> keylBuilt{false};
Thr_Mutex keylBuilderMutex;

int
Sv_KeylNotFound(Tcl_Interp *interp, SvItem *item, const char *path) RELEASE(item->bucket->lock)
{
    Tcl_AppendResult(interp, "key \"", path, "\" not found", nullptr);
    return Sv_ReleaseItem(interp, item, SV_FAILED);
}

// tsv::keylkeys array key ?lkey?
int
Sv_KeylkeysObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *item = static_cast<SvItem *>(clientData);
    int off = 0;
    if (Sv_AcquireItem(interp, objc, objv, &item, &off, 0) != TCL_OK) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
    int n = objc - off;
    if (n > 1) {
        Tcl_WrongNumArgs(interp, off, objv, "?lkey?");
        return Sv_ReleaseItem(interp, item, SV_FAILED);
    }
    const char *path = n == 1 ? Tcl_GetString(objv[off]) : nullptr;
    Tcl_Obj *keysPtr = nullptr;
    int code = Keyl_Keys(interp, item->value, path, &keysPtr);
    if (code == TCL_BREAK) {
        return Sv_KeylNotFound(interp, item, path);
    }
    if (code != TCL_OK) {
        return Sv_ReleaseItem(interp, item, SV_FAILED);
    }
    Tcl_SetObjResult(interp, keysPtr);
    return Sv_ReleaseItem(interp, item, SV_UNCHANGED);
}

// tsv::keylset array key lkey value ?lkey value ...?
int
Sv_KeylsetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *item = static_cast<SvItem *>(clientData);
    int off = 0;
    if (Sv_AcquireItem(interp, objc, objv, &item, &off, SV_MAKE_ARRAY | SV_MAKE_ITEM) != TCL_OK) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
    int n = objc - off;
    if (n < 2 || (n % 2) != 0) {
        Tcl_WrongNumArgs(interp, off, objv, "key value ?key value ...?");
        return Sv_ReleaseItem(interp, item, SV_FAILED);
    }
    for (int i = off; i < objc; i += 2) {
        Tcl_Obj *copyPtr = Sv_CopyObj(objv[i + 1]);
        Tcl_IncrRefCount(copyPtr);
        int code = Keyl_Set(interp, item->value, Tcl_GetString(objv[i]), copyPtr);
        Tcl_DecrRefCount(copyPtr);
        if (code != TCL_OK) {
            return Sv_ReleaseItem(interp, item, SV_FAILED);
        }
    }
    return Sv_ReleaseItem(interp, item, SV_CHANGED);
}

// tsv::keylget array key ?lkey? ?var?
int
Sv_KeylgetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *item = static_cast<SvItem *>(clientData);
    int off = 0;
    if (Sv_AcquireItem(interp, objc, objv, &item, &off, SV_MAKE_ARRAY | SV_MAKE_ITEM) != TCL_OK) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
    int n = objc - off;
    if (n > 2) {
        Tcl_WrongNumArgs(interp, off, objv, "?key? ?var?");
        return Sv_ReleaseItem(interp, item, SV_FAILED);
    }
    if (n == 0) {
        // The key listing is a separate atomic step; it takes the bucket again.
        Sv_ReleaseItem(interp, item, SV_UNCHANGED);
        return Sv_KeylkeysObjCmd(clientData, interp, objc, objv);
    }
    const char *path = Tcl_GetString(objv[off]);
    Tcl_Obj *valuePtr = nullptr;
    int code = Keyl_Get(interp, item->value, path, &valuePtr);
    if (code == TCL_ERROR) {
        return Sv_ReleaseItem(interp, item, SV_FAILED);
    }
    if (n == 1) {
        if (code == TCL_BREAK) {
            return Sv_KeylNotFound(interp, item, path);
        }
        Tcl_SetObjResult(interp, Sv_CopyObj(valuePtr));
        return Sv_ReleaseItem(interp, item, SV_UNCHANGED);
    }
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(code == TCL_OK));
    Tcl_Obj *varPtr = objv[off + 1];
    Tcl_Obj *copyPtr = nullptr;
    int varLen = 0;
    Tcl_GetStringFromObj(varPtr, &varLen);
    if (code == TCL_OK && varLen > 0) {
        copyPtr = Sv_CopyObj(valuePtr);
        Tcl_IncrRefCount(copyPtr);
    }
    // The variable is written after the bucket is let go: its traces may run
    // any script, which must not do so while this thread holds a bucket.
    code = Sv_ReleaseItem(interp, item, SV_UNCHANGED);
    if (copyPtr != nullptr) {
        // A store that Tcl refuses (an array name, a read-only trace) is an
        // error: answering 1 would claim a value the variable does not hold.
        if (Tcl_ObjSetVar2(interp, varPtr, nullptr, copyPtr, TCL_LEAVE_ERR_MSG) == nullptr) {
            code = TCL_ERROR;
        }
        Tcl_DecrRefCount(copyPtr);
    }
    return code;
}

// tsv::keyldel array key lkey ?lkey ...?
int
Sv_KeyldelObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *item = static_cast<SvItem *>(clientData);
    int off = 0;
    if (Sv_AcquireItem(interp, objc, objv, &item, &off, 0) != TCL_OK) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
    int n = objc - off;
    if (n < 1) {
        Tcl_WrongNumArgs(interp, off, objv, "key ?key ...?");
        return Sv_ReleaseItem(interp, item, SV_FAILED);
    }
    for (int i = off; i < objc; i++) {
        const char *path = Tcl_GetString(objv[i]);
        int code = Keyl_Delete(interp, item->value, path);
        if (code == TCL_BREAK) {
            return Sv_KeylNotFound(interp, item, path);
        }
        if (code != TCL_OK) {
            return Sv_ReleaseItem(interp, item, SV_FAILED);
        }
    }
    return Sv_ReleaseItem(interp, item, SV_CHANGED);
}

} // namespace

void
Sv_AddKeylistCommands()
{
    if (keylBuilt.load(std::memory_order_acquire)) {
        return;
    }
    MutexGuard guard(&keylBuilderMutex);
    if (keylBuilt.load(std::memory_order_relaxed)) {
        return;
    }
    Sv_AddCommand("keylset", Sv_KeylsetObjCmd);
    Sv_AddCommand("keylget", Sv_KeylgetObjCmd);
    Sv_AddCommand("keyldel", Sv_KeyldelObjCmd);
    Sv_AddCommand("keylkeys", Sv_KeylkeysObjCmd);
    Sv_AddObjTypeCopier(&keylObjType, Keyl_DeepCopy);
    keylBuilt.store(true, std::memory_order_release);
}
