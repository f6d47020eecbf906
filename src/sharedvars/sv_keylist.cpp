// Shared keyed-list commands (tsv::keylset, tsv::keylget, tsv::keyldel,
// tsv::keylkeys): the keyed-list operations applied in place to a shared
// element's value, with values copied in and out by Sv_CopyObj, and the
// copier that lets keyed lists cross threads as keyed lists. Each command
// holds the element's bucket lock from Sv_AcquireItem to Sv_ReleaseItem; the
// table builder takes its once-mutex, then (inside Sv_AddCommand and
// Sv_AddObjTypeCopier) svRegistryMutex.
#include <atomic>

#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

namespace {

Thr_Once svKeylOnce;

// Own-argument counts of a command: at least min, at most max (-1: no
// limit), and an even number when pairs is set.
struct SvKeylArgs {
    int min;
    int max;
    bool pairs;
    const char *usage;
};

// First step of every command here: acquire the element and check the own
// arguments. True: the element's bucket is held and *offPtr is the first own
// argument. False: the message is in the result and nothing is held.
bool
Sv_KeylBegin(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int flags,
             const SvKeylArgs &args, SvItem **itemPtr, int *offPtr)
{
    *itemPtr = static_cast<SvItem *>(clientData);
    if (Sv_AcquireItem(interp, objc, objv, itemPtr, offPtr, flags) != TCL_OK) {
        return false;
    }
    SvItem *item = *itemPtr;
    Sv_HoldsItem(item);
    int n = objc - *offPtr;
    if (n < args.min || (args.max >= 0 && n > args.max) || (args.pairs && (n % 2) != 0)) {
        Tcl_WrongNumArgs(interp, *offPtr, objv, args.usage);
        Sv_ReleaseItem(interp, item, SV_FAILED);
        return false;
    }
    return true;
}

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
    static constexpr SvKeylArgs args = {0, 1, false, "?lkey?"};
    SvItem *item = nullptr;
    int off = 0;
    if (!Sv_KeylBegin(clientData, interp, objc, objv, 0, args, &item, &off)) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
    const char *path = off < objc ? Tcl_GetString(objv[off]) : nullptr;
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
    static constexpr SvKeylArgs args = {2, -1, true, "key value ?key value ...?"};
    SvItem *item = nullptr;
    int off = 0;
    if (!Sv_KeylBegin(clientData, interp, objc, objv, SV_MAKE_ARRAY | SV_MAKE_ITEM, args, &item, &off)) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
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
    static constexpr SvKeylArgs args = {0, 2, false, "?key? ?var?"};
    SvItem *item = nullptr;
    int off = 0;
    if (!Sv_KeylBegin(clientData, interp, objc, objv, SV_MAKE_ARRAY | SV_MAKE_ITEM, args, &item, &off)) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
    const int n = objc - off;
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
    static constexpr SvKeylArgs args = {1, -1, false, "key ?key ...?"};
    SvItem *item = nullptr;
    int off = 0;
    if (!Sv_KeylBegin(clientData, interp, objc, objv, 0, args, &item, &off)) {
        return TCL_ERROR;
    }
    Sv_HoldsItem(item);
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
