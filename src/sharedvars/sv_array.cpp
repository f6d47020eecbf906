// tsv::array: the commands on a shared array as a whole, among them binding
// it to a persistent store. Holds the bucket of the array name (through an
// SvArrayAccess) for the whole command, whether the array exists or not;
// binding opens the store under it (sv_handlers.cpp takes its own locks).
#include "sharedvars/sv_int.h"

namespace {

// The key/value pairs of tsv::array set and reset: one list word, or the
// words themselves. TCL_ERROR leaves the message.
int
Sv_GetPairs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Tcl_Size *countPtr,
            Tcl_Obj *const **pairsPtr)
{
    if (objc == 4) {
        Tcl_Obj **elems = nullptr;
        if (Tcl_ListObjGetElements(interp, objv[3], countPtr, &elems) != TCL_OK) {
            return TCL_ERROR;
        }
        *pairsPtr = elems;
    } else {
        *countPtr = objc - 3;
        *pairsPtr = objv + 3;
    }
    if (*countPtr % 2 != 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("list must have an even number of elements", -1));
        return TCL_ERROR;
    }
    return TCL_OK;
}

// Stores copies of the pairs' values, writing each one through; stops at the
// first refused write.
int
Sv_SetPairs(Tcl_Interp *interp, SvArray *array, Tcl_Size count, Tcl_Obj *const pairs[])
    REQUIRES(array->bucket->lock)
{
    for (Tcl_Size i = 0; i < count; i += 2) {
        SvItem *item = Sv_FindItem(array, Tcl_GetString(pairs[i]), SV_MAKE_ITEM);
        Sv_HoldsItem(item); // an element of the array, in its bucket
        Sv_SetItemValue(item, Sv_CopyObj(pairs[i + 1]));
        if (Sv_WriteThrough(interp, item, SV_CHANGED) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// The keys of array matching pattern (all keys for a null pattern), each
// followed by a copy of its value when withValues is set.
Tcl_Obj *
Sv_ListItems(SvArray *array, const char *pattern, bool withValues) REQUIRES(array->bucket->lock)
{
    Tcl_Obj *list = Tcl_NewObj();
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&array->items, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        const char *key = static_cast<const char *>(Tcl_GetHashKey(&array->items, entry));
        if (pattern != nullptr && !Tcl_StringMatch(key, pattern)) {
            continue;
        }
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(key, -1));
        if (withValues) {
            auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
            Sv_HoldsItem(item); // an element of the array, in its bucket
            Tcl_ListObjAppendElement(nullptr, list, Sv_CopyObj(Sv_ItemValue(item)));
        }
    }
    return list;
}

// tsv::array set|reset array list, or array key value ?key value ...?
int
Sv_ArraySet(Tcl_Interp *interp, SvArrayAccess &access, bool reset, int objc, Tcl_Obj *const objv[])
    REQUIRES(access.array->bucket->lock)
{
    Tcl_Size count = 0;
    Tcl_Obj *const *pairs = nullptr;
    if (Sv_GetPairs(interp, objc, objv, &count, &pairs) != TCL_OK) {
        return TCL_ERROR;
    }
    access.Create();
    if (reset && Sv_FlushArray(access.array) != 0) {
        if (access.array->store != nullptr) {
            Sv_SetStoreError(interp, access.array);
        }
        return TCL_ERROR;
    }
    return Sv_SetPairs(interp, access.array, count, pairs);
}

// tsv::array bind array handle
int
Sv_ArrayBind(Tcl_Interp *interp, SvArrayAccess &access, int objc, Tcl_Obj *const objv[])
    REQUIRES(access.array->bucket->lock)
{
    // A store's address names a file or a database of the host.
    if (Tcl_IsSafe(interp)) {
        Thr_SafeDenied(interp, "bind arrays");
        return TCL_ERROR;
    }
    if (objc < 4) {
        Tcl_WrongNumArgs(interp, 2, objv, "array handle");
        return TCL_ERROR;
    }
    if (access.array != nullptr && access.array->store != nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("array is already bound", -1));
        return TCL_ERROR;
    }
    const char *text = Tcl_GetString(objv[3]);
    SvStoreHandler *store = Sv_OpenStore(text);
    if (store == nullptr) {
        Tcl_AppendResult(interp, "can't open persistent storage on \"", text, "\"", nullptr);
        return TCL_ERROR;
    }
    access.Create();
    return Sv_BindArray(interp, access.array, store, text);
}

// tsv::array unbind array
int
Sv_ArrayUnbind(Tcl_Interp *interp, SvArrayAccess &access) REQUIRES(access.array->bucket->lock)
{
    if (Tcl_IsSafe(interp)) {
        Thr_SafeDenied(interp, "unbind arrays");
        return TCL_ERROR;
    }
    if (access.array == nullptr || access.array->store == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("shared variable is not bound", -1));
        return TCL_ERROR;
    }
    if (Sv_UnbindArray(access.array) != 0) {
        Sv_SetStoreError(interp, access.array);
        return TCL_ERROR;
    }
    return TCL_OK;
}

} // namespace

// tsv::array option array ?arg ...?
int
Sv_ArrayObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"set",    "reset",   "get",  "names",  "size",
                                          "exists", "isbound", "bind", "unbind", nullptr};
    enum SvArrayOption {
        ARR_SET,
        ARR_RESET,
        ARR_GET,
        ARR_NAMES,
        ARR_SIZE,
        ARR_EXISTS,
        ARR_ISBOUND,
        ARR_BIND,
        ARR_UNBIND
    };
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "option array");
        return TCL_ERROR;
    }
    SvArrayAccess access(interp, Tcl_GetString(objv[2]), 0);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    int option = 0;
    if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &option) != TCL_OK) {
        return TCL_ERROR;
    }
    SvArray *array = access.array;
    switch (static_cast<SvArrayOption>(option)) {
    case ARR_EXISTS:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(array != nullptr));
        return TCL_OK;
    case ARR_ISBOUND:
        Tcl_SetObjResult(interp,
                         Tcl_NewBooleanObj(array != nullptr && access.array->store != nullptr));
        return TCL_OK;
    case ARR_SIZE:
        Tcl_SetObjResult(interp,
                         Tcl_NewIntObj(array != nullptr ? access.array->items.numEntries : 0));
        return TCL_OK;
    case ARR_GET:
    case ARR_NAMES:
        if (array != nullptr) {
            const char *pattern = objc > 3 ? Tcl_GetString(objv[3]) : nullptr;
            Tcl_SetObjResult(interp, Sv_ListItems(access.array, pattern, option == ARR_GET));
        }
        return TCL_OK;
    case ARR_SET:
    case ARR_RESET:
        return Sv_ArraySet(interp, access, option == ARR_RESET, objc, objv);
    case ARR_BIND:
        return Sv_ArrayBind(interp, access, objc, objv);
    case ARR_UNBIND:
        return Sv_ArrayUnbind(interp, access);
    }
    return TCL_ERROR;
}
