// The keyed-list commands keylget, keylset, keyldel and keylkeys on variables
// of the calling interpreter, and Keyl_Init. Variable values shared with
// other holders are copied before a change. Takes no lock.
#include <atomic>
#include <initializer_list>

#include "keyedlist/keyl_int.h"

namespace {

// Tcl's "list" type, looked up by every Keyl_Init (always the same value).
std::atomic<const Tcl_ObjType *> keylListType{nullptr};

constexpr int KEYL_VAR_FLAGS = TCL_LEAVE_ERR_MSG | THR_PARSE_PART1;

// These commands word a bad call their own way: no "should be", no quotes.
int
Keyl_WrongArgs(Tcl_Interp *interp, Tcl_Obj *commandPtr, const char *usage)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "wrong # args: ", Tcl_GetString(commandPtr), nullptr);
    if (*usage != '\0') {
        Tcl_AppendResult(interp, " ", usage, nullptr);
    }
    return TCL_ERROR;
}

void
Keyl_AppendToResult(Tcl_Interp *interp, std::initializer_list<const char *> parts)
{
    Tcl_Obj *resultPtr = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(resultPtr)) {
        resultPtr = Tcl_NewObj();
        Tcl_SetObjResult(interp, resultPtr);
    }
    for (const char *part : parts) {
        Tcl_AppendToObj(resultPtr, part, -1);
    }
}

int
Keyl_KeyNotFound(Tcl_Interp *interp, const char *key)
{
    Keyl_AppendToResult(interp, {"key not found: \"", key, "\""});
    return TCL_ERROR;
}

bool
Keyl_IsEmpty(Tcl_Obj *objPtr)
{
    if (objPtr->typePtr != nullptr && objPtr->typePtr == keylListType.load(std::memory_order_relaxed)) {
        Tcl_Size length = 0;
        Tcl_ListObjLength(nullptr, objPtr, &length);
        return length == 0;
    }
    Tcl_Size length = 0;
    Tcl_GetStringFromObj(objPtr, &length);
    return length == 0;
}

// Variables are named by the whole word, "name" or "name(index)". The
// object forms resolve exactly like Tcl_GetVar2Ex/Tcl_SetVar2Ex with
// THR_PARSE_PART1, but cache the lookup in the name object instead of
// making a new name object per call.
Tcl_Obj *
Keyl_ReadVar(Tcl_Interp *interp, Tcl_Obj *nameObj, int flags)
{
    return Tcl_ObjGetVar2(interp, nameObj, nullptr, flags);
}

// Stores valuePtr (possibly new, reference count 0) into the variable; gives
// back what the variable holds afterwards, or null with Tcl's message. The
// reference taken here keeps a failed store from leaking or freeing early.
Tcl_Obj *
Keyl_StoreVar(Tcl_Interp *interp, Tcl_Obj *nameObj, Tcl_Obj *valuePtr)
{
    Tcl_IncrRefCount(valuePtr);
    Tcl_Obj *storedPtr = Tcl_ObjSetVar2(interp, nameObj, nullptr, valuePtr, KEYL_VAR_FLAGS);
    Tcl_DecrRefCount(valuePtr);
    return storedPtr;
}

// The key path argument, checked against the key rules (dots allowed).
const char *
Keyl_PathArg(Tcl_Interp *interp, Tcl_Obj *pathObj)
{
    Tcl_Size length = 0;
    const char *path = Tcl_GetStringFromObj(pathObj, &length);
    return Keyl_CheckKey(interp, path, length, true) == TCL_OK ? path : nullptr;
}

// keylkeys listvar ?key?
int
Keyl_KeysObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
        return Keyl_WrongArgs(interp, objv[0], "listvar ?key?");
    }
    Tcl_Obj *listPtr = Keyl_ReadVar(interp, objv[1], KEYL_VAR_FLAGS);
    if (listPtr == nullptr) {
        return TCL_ERROR;
    }
    const char *path = nullptr;
    if (objc == 3 && (path = Keyl_PathArg(interp, objv[2])) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *keysPtr = nullptr;
    int code = Keyl_Keys(interp, listPtr, path, &keysPtr);
    if (code == TCL_BREAK) {
        return Keyl_KeyNotFound(interp, path);
    }
    if (code != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, keysPtr);
    return TCL_OK;
}

// keylget listvar ?key? ?retvar | {}?
int
Keyl_GetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
        return Keyl_WrongArgs(interp, objv[0], "listvar ?key? ?retvar | {}?");
    }
    if (objc == 2) {
        return Keyl_KeysObjCmd(clientData, interp, objc, objv);
    }
    Tcl_Obj *listPtr = Keyl_ReadVar(interp, objv[1], KEYL_VAR_FLAGS);
    if (listPtr == nullptr) {
        return TCL_ERROR;
    }
    const char *path = Keyl_PathArg(interp, objv[2]);
    if (path == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *valuePtr = nullptr;
    int code = Keyl_Get(interp, listPtr, path, &valuePtr);
    if (code == TCL_BREAK) {
        if (objc == 3) {
            Keyl_AppendToResult(interp, {"key \"", path, "\" not found in keyed list"});
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(0));
        return TCL_OK;
    }
    if (code != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc == 3) {
        Tcl_SetObjResult(interp, valuePtr);
        return TCL_OK;
    }
    if (!Keyl_IsEmpty(objv[3]) && Keyl_StoreVar(interp, objv[3], valuePtr) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(1));
    return TCL_OK;
}

// keylset listvar key value ?key value...?
int
Keyl_SetObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4 || (objc % 2) != 0) {
        return Keyl_WrongArgs(interp, objv[0], "listvar key value ?key value...?");
    }
    Tcl_Obj *listPtr = Keyl_ReadVar(interp, objv[1], THR_PARSE_PART1);
    if (listPtr == nullptr) {
        listPtr = Keyl_NewObj();
    } else if (Tcl_IsShared(listPtr)) {
        listPtr = Tcl_DuplicateObj(listPtr);
    }
    // One reference of our own for the work: the variable's (if in place)
    // stays, a private copy dies with it on failure.
    Tcl_IncrRefCount(listPtr);
    int code = TCL_OK;
    for (int i = 2; i < objc && code == TCL_OK; i += 2) {
        const char *path = Keyl_PathArg(interp, objv[i]);
        code = path != nullptr ? Keyl_Set(interp, listPtr, path, objv[i + 1]) : TCL_ERROR;
    }
    if (code == TCL_OK && Keyl_StoreVar(interp, objv[1], listPtr) == nullptr) {
        code = TCL_ERROR;
    }
    Tcl_DecrRefCount(listPtr);
    return code;
}

// keyldel listvar key ?key ...?
int
Keyl_DelObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
        return Keyl_WrongArgs(interp, objv[0], "listvar key ?key ...?");
    }
    Tcl_Obj *listPtr = Keyl_ReadVar(interp, objv[1], KEYL_VAR_FLAGS);
    if (listPtr == nullptr) {
        return TCL_ERROR;
    }
    if (Tcl_IsShared(listPtr)) {
        listPtr = Keyl_StoreVar(interp, objv[1], Tcl_DuplicateObj(listPtr));
        if (listPtr == nullptr) {
            return TCL_ERROR;
        }
    }
    for (int i = 2; i < objc; i++) {
        const char *path = Keyl_PathArg(interp, objv[i]);
        if (path == nullptr) {
            return TCL_ERROR;
        }
        int code = Keyl_Delete(interp, listPtr, path);
        if (code == TCL_BREAK) {
            return Keyl_KeyNotFound(interp, path);
        }
        if (code != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

constexpr Thr_CommandRow keylCommands[] = {
    {"keylget", Keyl_GetObjCmd},
    {"keylset", Keyl_SetObjCmd},
    {"keyldel", Keyl_DelObjCmd},
    {"keylkeys", Keyl_KeysObjCmd},
};

} // namespace

void
Keyl_Init(Tcl_Interp *interp)
{
    Tcl_RegisterObjType(&keylObjType);
    keylListType.store(Tcl_GetObjType("list"), std::memory_order_relaxed);
    (void)Thr_CreateCommands(interp, keylCommands);
}
