// Shared keyed-list commands (tsv::keylset, tsv::keylget, tsv::keyldel,
// tsv::keylkeys): the keyed-list operations applied in place to a shared
// element's value, with values copied in and out by Sv_CopyObj, and the
// copier that lets keyed lists cross threads as keyed lists. Each command
// holds the element's bucket lock through its SvElementAccess; the table
// builder takes its once-mutex, then (inside Sv_AddCommand and
// Sv_AddObjTypeCopier) svRegistryMutex.
#include <atomic>

#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

namespace {

Thr_Once svKeylOnce;

int
Sv_KeylNotFound(Tcl_Interp *interp, const char *path)
{
    Tcl_AppendResult(interp, "key \"", path, "\" not found", nullptr);
    return TCL_ERROR;
}

// tsv::keylkeys array key ?lkey?
int
Sv_KeylkeysObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static constexpr SvWords words = {0, 1, false, "?lkey?"};
    SvElementAccess access(clientData, interp, objc, objv, 0, words);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    const char *path = off < objc ? Tcl_GetString(objv[off]) : nullptr;
    Tcl_Obj *keysPtr = nullptr;
    int code = Keyl_Keys(interp, Sv_ItemValue(access.item), path, &keysPtr);
    if (code == TCL_BREAK) {
        return Sv_KeylNotFound(interp, path);
    }
    if (code != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, keysPtr);
    return TCL_OK;
}

// tsv::keylset array key lkey value ?lkey value ...?
int
Sv_KeylsetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static constexpr SvWords words = {2, -1, true, "key value ?key value ...?"};
    SvElementAccess access(clientData, interp, objc, objv, SV_MAKE_ARRAY | SV_MAKE_ITEM, words);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    for (int i = off; i < objc; i += 2) {
        Tcl_Obj *copyPtr = Sv_CopyObj(objv[i + 1]);
        Tcl_IncrRefCount(copyPtr);
        int code = Keyl_Set(interp, Sv_ItemValue(access.item), Tcl_GetString(objv[i]), copyPtr);
        Tcl_DecrRefCount(copyPtr);
        if (code != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return access.Release(SV_CHANGED);
}

// tsv::keylget array key ?lkey? ?var?
int
Sv_KeylgetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static constexpr SvWords words = {0, 2, false, "?key? ?var?"};
    SvElementAccess access(clientData, interp, objc, objv, SV_MAKE_ARRAY | SV_MAKE_ITEM, words);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    const int n = objc - off;
    if (n == 0) {
        // The key listing is a separate atomic step; it takes the bucket again.
        access.Release(SV_UNCHANGED);
        return Sv_KeylkeysObjCmd(clientData, interp, objc, objv);
    }
    const char *path = Tcl_GetString(objv[off]);
    Tcl_Obj *valuePtr = nullptr;
    int code = Keyl_Get(interp, Sv_ItemValue(access.item), path, &valuePtr);
    if (code == TCL_ERROR) {
        return TCL_ERROR;
    }
    if (n == 1) {
        if (code == TCL_BREAK) {
            return Sv_KeylNotFound(interp, path);
        }
        Tcl_SetObjResult(interp, Sv_CopyObj(valuePtr));
        return TCL_OK;
    }
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(code == TCL_OK));
    Tcl_Obj *varPtr = objv[off + 1];
    Tcl_Obj *copyPtr = nullptr;
    Tcl_Size varLen = 0;
    Tcl_GetStringFromObj(varPtr, &varLen);
    if (code == TCL_OK && varLen > 0) {
        copyPtr = Sv_CopyObj(valuePtr);
        Tcl_IncrRefCount(copyPtr);
    }
    // The variable is written after the bucket is let go: its traces may run
    // any script, which must not do so while this thread holds a bucket.
    code = access.Release(SV_UNCHANGED);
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
    static constexpr SvWords words = {1, -1, false, "key ?key ...?"};
    SvElementAccess access(clientData, interp, objc, objv, 0, words);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    for (int i = off; i < objc; i++) {
        const char *path = Tcl_GetString(objv[i]);
        int code = Keyl_Delete(interp, Sv_ItemValue(access.item), path);
        if (code == TCL_BREAK) {
            return Sv_KeylNotFound(interp, path);
        }
        if (code != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return access.Release(SV_CHANGED);
}

// A nested level whose items are still to be copied.
struct KeylCopyStep {
    KeylTable *src;
    KeylTable *dst;
};

// A keyed-list object made as Sv_CopyObj makes the copy of one: the type,
// an empty table with the source's slot count, and a copy of its text.
Tcl_Obj *
Sv_NewKeylLevelCopy(Tcl_Obj *srcPtr, KeylTable **tablePtr)
{
    Tcl_Obj *copyPtr = Tcl_NewObj();
    Tcl_InvalidateStringRep(copyPtr);
    *tablePtr = Keyl_AllocTable(Keyl_TableOf(srcPtr)->slots);
    copyPtr->internalRep.otherValuePtr = *tablePtr;
    copyPtr->typePtr = &keylObjType;
    Sv_CopyStringRep(srcPtr, copyPtr);
    return copyPtr;
}

// Copier of keyed-list values: the copy shares no object with its source at
// any depth. Nested levels are copied by one loop here rather than through
// Sv_CopyObj and the copier registry, so a keyed list of any depth copies
// without recursion; every other value goes through Sv_CopyObj. Runs in the
// copying thread under whatever bucket lock its caller holds.
void
Sv_CopyKeylObj(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr)
{
    KeylTable *top = Keyl_AllocTable(Keyl_TableOf(srcPtr)->slots);
    dstPtr->internalRep.otherValuePtr = top;
    dstPtr->typePtr = &keylObjType;
    KeylStack<KeylCopyStep> pending;
    pending.Push({Keyl_TableOf(srcPtr), top});
    while (!pending.Empty()) {
        KeylCopyStep step = pending.Pop();
        for (int i = 0; i < step.src->used; i++) {
            const KeylItem &item = step.src->items[i];
            Tcl_Obj *copyPtr = nullptr;
            if (item.valuePtr->typePtr == &keylObjType) {
                KeylTable *nested = nullptr;
                copyPtr = Sv_NewKeylLevelCopy(item.valuePtr, &nested);
                pending.Push({Keyl_TableOf(item.valuePtr), nested});
            } else {
                copyPtr = Sv_CopyObj(item.valuePtr);
            }
            Keyl_Append(step.dst, item.key, item.keyLen, copyPtr);
        }
    }
}

} // namespace

void
Sv_AddKeylistCommands()
{
    Thr_RunOnce(&svKeylOnce, [] {
        Sv_AddCommand("keylset", Sv_KeylsetObjCmd);
        Sv_AddCommand("keylget", Sv_KeylgetObjCmd);
        Sv_AddCommand("keyldel", Sv_KeyldelObjCmd);
        Sv_AddCommand("keylkeys", Sv_KeylkeysObjCmd);
        Sv_AddObjTypeCopier(&keylObjType, Sv_CopyKeylObj);
    });
}
