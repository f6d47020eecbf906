// The process-wide tsv:: command table, the basic shared-variable commands
// and element handle commands. Each command holds the bucket of its array
// (through SvElementAccess or SvArrayAccess) for the whole of its work and
// nothing else; tsv::names takes the buckets one after another, tsv::lock
// holds one while its script runs. The table is added to under
// svRegistryMutex and read without it.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "sharedvars/sv_int.h"

#include <tclTomMath.h>

namespace {

struct SvCommand {
    const char *shortName; // points into fullName, just after the prefix
    const char *fullName;  // "::tsv::" + shortName, in the same block as the row
    Tcl_ObjCmdProc *objProc;
    SvCommand *nextCommand; // fixed once the row is published
};

// Absolute, so that a load inside a namespace still makes ::tsv::set.
constexpr char SV_PREFIX[] = "::tsv::";

// Newest first; published with release order after each row is filled.
std::atomic<SvCommand *> svCommands{nullptr};

Thr_Once svBasicOnce;

// The answer of tsv::get and tsv::pop when the element is not found: 0 when
// a variable was named, else the lookup's error.
int
Sv_AnswerMissing(Tcl_Interp *interp, const SvElementAccess &access)
{
    if (access.Missing() && access.words() > 0) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
        return TCL_OK;
    }
    return TCL_ERROR;
}

// Stores value in the variable named by nameObj and answers 1; on failure
// Tcl's message is left in the result (a silent failure would read as an
// empty error).
int
Sv_StoreInVar(Tcl_Interp *interp, Tcl_Obj *nameObj, Tcl_Obj *value)
{
    Tcl_IncrRefCount(value);
    Tcl_Obj *stored = Tcl_ObjSetVar2(interp, nameObj, nullptr, value, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(value);
    if (stored == nullptr) {
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}

// The delete procedure of element handle commands.
void
Sv_FreeHandle(ClientData clientData)
{
    Tcl_Free(static_cast<char *>(clientData));
}

// tsv::var array key ?value?
// tsv::object array key ?value?
int
Sv_ObjectObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // Always by name, also through a handle.
    SvElementAccess access(nullptr, interp, objc, objv, 0);
    if (!access.ok() && !access.Missing()) {
        return TCL_ERROR;
    }
    int mode = SV_UNCHANGED;
    if (access.Missing()) {
        Tcl_Obj *initial = access.words() > 0 ? objv[access.offset()] : nullptr;
        if (!access.Create()) {
            return TCL_ERROR;
        }
        if (initial != nullptr) {
            Sv_SetItemValue(access.item, Sv_CopyObj(initial));
            // A bound store must receive the initial value like any change.
            mode = SV_CHANGED;
        }
    }
    SvHandle *handle = Sv_AddHandle(access.item);
    char name[SV_HANDLE_SIZE];
    Sv_HandleName(handle, name);
    int code = access.Release(mode);
    // Made once the bucket is let go: replacing an older command of that
    // name runs its delete traces, which may run any script. An element
    // deleted meanwhile is answered by the new command like any deleted one.
    Tcl_CreateObjCommand(interp, name, Sv_HandleObjCmd, handle, Sv_FreeHandle);
    if (code == TCL_OK) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    }
    return code;
}

// tsv::set array key ?value?
int
Sv_SetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0);
    if (!access.ok() && !access.Missing()) {
        return TCL_ERROR;
    }
    if (access.Missing() && (access.words() == 0 || !access.Create())) {
        return TCL_ERROR;
    }
    if (access.words() > 0) {
        Tcl_Obj *value = objv[access.offset()];
        Sv_SetItemValue(access.item, Sv_CopyObj(value));
        Tcl_SetObjResult(interp, value);
        return access.Release(SV_CHANGED);
    }
    Tcl_SetObjResult(interp, Sv_CopyObj(Sv_ItemValue(access.item)));
    return TCL_OK;
}

// tsv::get array key ?varname?
int
Sv_GetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0);
    if (!access.ok()) {
        return Sv_AnswerMissing(interp, access);
    }
    Tcl_Obj *copy = Sv_CopyObj(Sv_ItemValue(access.item));
    if (access.words() == 0) {
        Tcl_SetObjResult(interp, copy);
        return TCL_OK;
    }
    // The variable is set once the bucket is let go, as tsv::keylget does:
    // a write trace may run any script, such as a synchronous send to a
    // thread that waits for this bucket. A read always releases with TCL_OK.
    access.Release(SV_UNCHANGED);
    return Sv_StoreInVar(interp, objv[access.offset()], copy);
}

// tsv::exists array key
int
Sv_ExistsObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0);
    if (!access.ok() && !access.Missing()) {
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(access.ok()));
    return TCL_OK;
}

// Adds count (null: 1) to value in place as Tcl's incr does: in a long while
// both are plain long integers and the sum fits, otherwise with Tcl's big
// integers, so the sum never wraps. Gives sum, a fresh unshared object of
// the caller, the sum's value too; or leaves Tcl's message in interp and
// value unchanged when either is no integer. Caller holds the bucket of
// value.
int
Sv_IncrValue(Tcl_Interp *interp, Tcl_Obj *value, Tcl_Obj *count, Tcl_Obj *sum)
{
    // Tcl_GetLongFromObj also accepts, and wraps, big integers up to the
    // unsigned width; a value it has left as an "int" is a true long.
    static const Tcl_ObjType *const longType = Tcl_GetObjType("int");
    long addend = 1;
    long current = 0;
    long result = 0;
    if ((count == nullptr ||
         (Tcl_GetLongFromObj(nullptr, count, &addend) == TCL_OK && count->typePtr == longType)) &&
        Tcl_GetLongFromObj(nullptr, value, &current) == TCL_OK && value->typePtr == longType &&
        !__builtin_add_overflow(current, addend, &result)) {
        Tcl_SetLongObj(value, result);
        Tcl_SetLongObj(sum, result);
        return TCL_OK;
    }
    mp_int big;
    mp_int bigAddend;
    if (count != nullptr && Tcl_GetBignumFromObj(interp, count, &bigAddend) != TCL_OK) {
        return TCL_ERROR;
    }
    if (Tcl_GetBignumFromObj(interp, value, &big) != TCL_OK) {
        if (count != nullptr) {
            mp_clear(&bigAddend);
        }
        return TCL_ERROR;
    }
    if (count != nullptr) {
        (void)mp_add(&big, &bigAddend, &big);
        mp_clear(&bigAddend);
    } else {
        (void)mp_add_d(&big, 1, &big);
    }
    // Each object takes over the digits of a copy of its own; a sum that
    // fits a long is stored as one.
    mp_int copy;
    (void)mp_init_copy(&copy, &big);
    Tcl_SetBignumObj(value, &big);
    Tcl_SetBignumObj(sum, &copy);
    return TCL_OK;
}

// tsv::incr array key ?count?
int
Sv_IncrObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // The result object is made before the bucket is taken and only filled
    // under it, so that no allocation lengthens the hold; it becomes the
    // result once the bucket is free again. A refused write to a bound
    // store leaves its own message instead.
    Tcl_Obj *sum = Tcl_NewObj();
    Tcl_IncrRefCount(sum);
    int code = TCL_ERROR;
    {
        SvElementAccess access(clientData, interp, objc, objv, 0);
        if (access.ok()) {
            Tcl_Obj *count = access.words() > 0 ? objv[access.offset()] : nullptr;
            if (Sv_IncrValue(interp, Sv_ItemValue(access.item), count, sum) == TCL_OK) {
                code = access.Release(SV_CHANGED);
            }
        }
    }
    if (code == TCL_OK) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, sum);
    }
    Tcl_DecrRefCount(sum);
    return code;
}

// tsv::append array key value ?value ...?
int
Sv_AppendObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static constexpr SvWords words = {1, -1, false, "value ?value ...?"};
    SvElementAccess access(clientData, interp, objc, objv, SV_MAKE_ARRAY | SV_MAKE_ITEM, words);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    for (int i = access.offset(); i < objc; i++) {
        Tcl_AppendObjToObj(Sv_ItemValue(access.item), objv[i]);
    }
    Tcl_SetObjResult(interp, Sv_CopyObj(Sv_ItemValue(access.item)));
    return access.Release(SV_CHANGED);
}

// tsv::pop array key ?varname?
int
Sv_PopObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0);
    if (!access.ok()) {
        return Sv_AnswerMissing(interp, access);
    }
    // The value is taken over, not copied: once the element is gone this
    // thread is its only holder.
    Tcl_Obj *value = Sv_ItemValue(access.item);
    access.item->stored = nullptr;
    if (Sv_DeleteItem(access.item) != 0) {
        access.item->stored = value;
        Sv_SetItemStoreError(interp, access.item);
        return TCL_ERROR;
    }
    // The record is free now, but its bucket never changes. The variable is
    // set after the bucket is let go, as in tsv::get.
    access.Release(SV_UNCHANGED);
    if (access.words() == 0) {
        Tcl_SetObjResult(interp, value);
        Tcl_DecrRefCount(value);
        return TCL_OK;
    }
    int code = Sv_StoreInVar(interp, objv[access.offset()], value);
    Tcl_DecrRefCount(value);
    return code;
}

// tsv::move array key newkey
int
Sv_MoveObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static constexpr SvWords words = {1, -1, false, "newkey"};
    SvElementAccess access(clientData, interp, objc, objv, 0, words);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    const char *newKey = Tcl_GetString(objv[access.offset()]);
    switch (Sv_RenameItem(access.item, newKey)) {
    case SvRename::KEY_EXISTS:
        Tcl_AppendResult(interp, "key \"", newKey, "\" exists", nullptr);
        return TCL_ERROR;
    case SvRename::REFUSED:
        Sv_SetItemStoreError(interp, access.item);
        return TCL_ERROR;
    case SvRename::DONE:
        break;
    }
    return access.Release(SV_CHANGED);
}

// tsv::unset array ?key ...?
int
Sv_UnsetObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "array ?key ...?");
        return TCL_ERROR;
    }
    const char *arrayName = Tcl_GetString(objv[1]);
    SvArrayAccess access(interp, arrayName, 0);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    if (access.array == nullptr) {
        Sv_AppendNoArray(interp, arrayName);
        return TCL_ERROR;
    }

    // A refused removal or close leaves the array (and the element) in
    // place, so the store's own text can explain the failure, as it does
    // for every other command.
    if (objc == 2) {
        if (Sv_DeleteArray(access.array) != 0) {
            Sv_SetStoreError(interp, access.array);
            return TCL_ERROR;
        }
        access.array = nullptr;
        return TCL_OK;
    }
    for (int i = 2; i < objc; i++) {
        const char *key = Tcl_GetString(objv[i]);
        int deleted = Sv_DeleteKey(access.array, key);
        if (deleted < 0) {
            Sv_AppendNoKey(interp, arrayName, key);
            return TCL_ERROR;
        }
        if (deleted > 0) {
            Sv_SetStoreError(interp, access.array);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// tsv::names ?pattern?
int
Sv_NamesObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?pattern?");
        return TCL_ERROR;
    }
    const char *pattern = objc == 2 ? Tcl_GetString(objv[1]) : nullptr;
    Tcl_Obj *names = Tcl_NewListObj(0, nullptr);
    // One bucket at a time: the list is not a snapshot across buckets.
    for (int i = 0; i < SV_BUCKET_COUNT; i++) {
        SvBucket *bucket = Sv_Bucket(i);
        // A bucket a tsv::lock script holds is waited for as by any command,
        // shown as "bucket *": this one looks at every array.
        if (bucket->lock.LockFor(interp, "*") != TCL_OK) {
            Tcl_DecrRefCount(names);
            return TCL_ERROR;
        }
        Tcl_HashSearch search;
        for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&bucket->arrays, &search); entry != nullptr;
             entry = Tcl_NextHashEntry(&search)) {
            const char *name = static_cast<const char *>(Tcl_GetHashKey(&bucket->arrays, entry));
            if (pattern == nullptr || Tcl_StringMatch(name, pattern)) {
                Tcl_ListObjAppendElement(nullptr, names, Tcl_NewStringObj(name, -1));
            }
        }
        bucket->lock.Unlock();
    }
    Tcl_SetObjResult(interp, names);
    return TCL_OK;
}

// tsv::lock array arg ?arg ...?
int
Sv_LockObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "wrong # args: should be \"", Tcl_GetString(objv[0]),
                         " array arg ?arg...?\"", nullptr);
        return TCL_ERROR;
    }
    // The script may delete the array; the access holds its bucket, which stays.
    SvArrayAccess access(interp, Tcl_GetString(objv[1]), SV_MAKE_ARRAY);
    if (!access.ok()) {
        return TCL_ERROR;
    }

    Tcl_Obj *script = objc == 3 ? Tcl_DuplicateObj(objv[2]) : Tcl_ConcatObj(objc - 2, objv + 2);
    Tcl_IncrRefCount(script);
    Tcl_AllowExceptions(interp);
    // Other threads' commands that wait for the bucket meanwhile wait as a
    // cancel may end.
    SvBucketLock &lock = access.bucket()->lock;
    lock.AssertHeld(); // the access holds it, under the array's name
    lock.HoldLong(true);
    int code = Tcl_EvalObjEx(interp, script, TCL_EVAL_DIRECT);
    lock.AssertHeld();
    lock.HoldLong(false);
    if (code == TCL_ERROR) {
        Thr_AddEvalErrorLine(interp);
    }
    Tcl_DecrRefCount(script);
    return code;
}

} // namespace

void
Sv_AddCommand(const char *shortName, Tcl_ObjCmdProc *objProc)
{
    size_t prefixLength = sizeof(SV_PREFIX) - 1;
    size_t nameLength = std::strlen(shortName);
    char *block = Thr_Alloc(sizeof(SvCommand) + prefixLength + nameLength + 1);
    auto *row = reinterpret_cast<SvCommand *>(block);
    char *fullName = block + sizeof(SvCommand);
    std::memcpy(fullName, SV_PREFIX, prefixLength);
    std::memcpy(fullName + prefixLength, shortName, nameLength + 1);
    row->fullName = fullName;
    row->shortName = fullName + prefixLength;
    row->objProc = objProc;
    MutexGuard guard(&svRegistryMutex);
    row->nextCommand = svCommands.load(std::memory_order_relaxed);
    svCommands.store(row, std::memory_order_release);
}

void
Sv_AddBasicCommands()
{
    Thr_RunOnce(&svBasicOnce, [] {
        Sv_AddCommand("var", Sv_ObjectObjCmd);
        Sv_AddCommand("object", Sv_ObjectObjCmd);
        Sv_AddCommand("set", Sv_SetObjCmd);
        Sv_AddCommand("unset", Sv_UnsetObjCmd);
        Sv_AddCommand("get", Sv_GetObjCmd);
        Sv_AddCommand("incr", Sv_IncrObjCmd);
        Sv_AddCommand("exists", Sv_ExistsObjCmd);
        Sv_AddCommand("append", Sv_AppendObjCmd);
        Sv_AddCommand("array", Sv_ArrayObjCmd);
        Sv_AddCommand("names", Sv_NamesObjCmd);
        Sv_AddCommand("pop", Sv_PopObjCmd);
        Sv_AddCommand("move", Sv_MoveObjCmd);
        Sv_AddCommand("lock", Sv_LockObjCmd);
    });
}

void
Sv_CreateCommands(Tcl_Interp *interp)
{
    for (SvCommand *row = svCommands.load(std::memory_order_acquire); row != nullptr;
         row = row->nextCommand) {
        Tcl_CreateObjCommand(interp, row->fullName, row->objProc, nullptr, nullptr);
    }
}

void
Sv_HandleName(const SvHandle *handle, char *name)
{
    if (handle->generation == 0) {
        std::snprintf(name, SV_HANDLE_SIZE, "::%p", static_cast<void *>(handle->item));
    } else {
        std::snprintf(name, SV_HANDLE_SIZE, "::%p-%llu", static_cast<void *>(handle->item),
                      handle->generation);
    }
}

// $handle method ?arg ...?
int
Sv_HandleObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "args");
        return TCL_ERROR;
    }
    const char *method = Tcl_GetString(objv[1]);
    for (SvCommand *row = svCommands.load(std::memory_order_acquire); row != nullptr;
         row = row->nextCommand) {
        if (std::strcmp(row->shortName, method) == 0) {
            return row->objProc(clientData, interp, objc, objv);
        }
    }
    Tcl_AppendResult(interp, "invalid command name \"", method, "\"", nullptr);
    return TCL_ERROR;
}
