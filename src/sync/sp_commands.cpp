// The synchronisation commands thread::mutex, thread::rwmutex, thread::cond
// and thread::eval, over the handle registries and the mutex primitives, and
// the table that also registers thread::semaphore (sp_semaphore_commands.cpp).
// Every entry a command finds stays referenced until the command is done
// with it (SpEntryRef); no registry lock is held while a command blocks. A
// command that waits ends on a cancel and is refused when its lock would
// close a cycle of waits (common/wait.h).
#include <cstdio>
#include <cstring>
#include <new>

#include "sync/sp_int.h"

int
Sp_Fail(Tcl_Interp *interp, const char *message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

int
Sp_NoSuchHandle(Tcl_Interp *interp, const char *what, Tcl_Obj *handle)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "no such ", what, " \"", Tcl_GetString(handle), "\"", nullptr);
    return TCL_ERROR;
}

SpEntryHead *
Sp_FindHandle(Tcl_Interp *interp, SpHandleBucket *registry, const char *what, Tcl_Obj *handle)
{
    SpEntryHead *entry = Sp_FindEntry(registry, Tcl_GetString(handle), Tcl_IsSafe(interp));
    if (entry == nullptr) {
        Sp_NoSuchHandle(interp, what, handle);
    }
    return entry;
}

int
Sp_GetOption(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *const options[],
             int *index)
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
        return TCL_ERROR;
    }
    return Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, index);
}

namespace {

// Held by thread::eval without -lock, process-wide: spEvalMutex by trusted
// interpreters, spSafeEvalMutex by safe ones, so that a sandbox holding its
// own for good stops no trusted caller.
Sp_RecMutex *spEvalMutex = nullptr;
Sp_RecMutex *spSafeEvalMutex = nullptr;

// The mutex entry named by handle, referenced; null with the error left in
// interp when there is none.
SpMutexEntry *
Sp_FindMutex(Tcl_Interp *interp, Tcl_Obj *handle)
{
    return reinterpret_cast<SpMutexEntry *>(
        Sp_FindHandle(interp, spMutexBuckets, "mutex", handle));
}

SpCondEntry *
Sp_FindCond(Tcl_Interp *interp, Tcl_Obj *handle)
{
    return reinterpret_cast<SpCondEntry *>(
        Sp_FindHandle(interp, spCondBuckets, "condition variable", handle));
}

// Enters a new, never-locked mutex of the kind and returns its handle.
int
Sp_CreateMutex(Tcl_Interp *interp, char kind)
{
    SpMutexEntry *entry = new (Tcl_Alloc(sizeof(SpMutexEntry))) SpMutexEntry{};
    entry->kind = kind;
    entry->head.safe = Tcl_IsSafe(interp);
    Tcl_Obj *handle = Sp_NewHandleName(kind);
    Sp_AddEntry(spMutexBuckets, Tcl_GetString(handle), &entry->head);
    Tcl_SetObjResult(interp, handle);
    return TCL_OK;
}

// Either mutex command destroys a mutex handle of any kind.
int
Sp_DestroyMutex(Tcl_Interp *interp, Tcl_Obj *handle)
{
    switch (Sp_DestroyMutexEntry(Tcl_GetString(handle), Tcl_IsSafe(interp))) {
    case 1:
        return TCL_OK;
    case -1:
        return Sp_NoSuchHandle(interp, "mutex", handle);
    default:
        return Sp_Fail(interp, "mutex is in use");
    }
}

// An unlock was refused: say whether the mutex is free or held elsewhere.
int
Sp_UnlockFailed(Tcl_Interp *interp, const void *record)
{
    if (Sp_MutexIsLockedBy(record, nullptr)) {
        return Sp_Fail(interp, "mutex is locked by another thread");
    }
    return Sp_Fail(interp, "mutex is not locked");
}

// Makes Tcl create the condition now, with a wait that ends at once, so that
// it is published with the entry (under the bucket lock) instead of being
// created later by one thread while another notifies it.
void
Sp_PrepareCondition(Tcl_Condition *cond)
{
    Thr_Mutex scratch;
    const Tcl_Time now = {0, 0};
    {
        MutexGuard guard(&scratch);
        scratch.Wait(cond, &now);
    }
    scratch.Finalize();
}

constexpr const char *exclRelock = "locking the same exclusive mutex twice from the same thread";

// What a lock or wait that may have waited answered: SP_LOCK_DEADLOCK fails
// with the deadlock message; SP_LOCK_INTERRUPTED fails when the interrupt
// ends the wait (a cancel, the thread's exit, the interpreter's deletion),
// else sets again. Other results are the caller's.
int
Sp_AfterWait(Tcl_Interp *interp, Sp_LockWait *wait, int result, bool *again)
{
    *again = false;
    if (result == SP_LOCK_DEADLOCK) {
        Thr_DeadlockError(interp, wait->blocker);
        return TCL_ERROR;
    }
    if (result == SP_LOCK_INTERRUPTED) {
        if (Thr_WaitCheck(interp, wait->record) != TCL_OK) {
            return TCL_ERROR;
        }
        *again = true;
    }
    return TCL_OK;
}

// Locks entry for a command, waiting as a cancel may end and the graph
// checks: 1, 0 (an exclusive mutex the caller holds), or TCL_ERROR's -1 with
// the error in interp.
int
Sp_LockEntry(Tcl_Interp *interp, SpMutexEntry *entry, Tcl_Obj *handle)
{
    Sp_LockWait wait{{"mutex", Tcl_GetString(handle), nullptr, nullptr}, 1, 0, nullptr, nullptr};
    for (;;) {
        int result = Sp_EntryLock(entry, &wait);
        bool again = false;
        if (Sp_AfterWait(interp, &wait, result, &again) != TCL_OK) {
            return -1;
        }
        if (!again) {
            return result;
        }
    }
}

// Runs the script words in the caller's scope; an error gets the line of
// the body in its error information.
int
Sp_EvalWords(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tcl_Obj *script = objc == 1 ? Tcl_DuplicateObj(objv[0]) : Tcl_ConcatObj(objc, objv);
    Tcl_IncrRefCount(script);
    int code = Tcl_EvalObjEx(interp, script, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(script);
    if (code == TCL_ERROR) {
        Thr_AddEvalErrorLine(interp);
    }
    return code;
}

int
Sp_EvalUsage(Tcl_Interp *interp, Tcl_Obj *command)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "wrong # args: should be \"", Tcl_GetString(command),
                     " ?-lock <mutexHandle>? arg ?arg...?\"", nullptr);
    return TCL_ERROR;
}

// thread::mutex option ?args?
int
Sp_MutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "lock", "unlock", nullptr};
    enum MutexOption { M_CREATE, M_DESTROY, M_LOCK, M_UNLOCK };
    int index = 0;
    if (Sp_GetOption(interp, objc, objv, options, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (index == M_CREATE) {
        if (objc == 2) {
            return Sp_CreateMutex(interp, 'm');
        }
        if (objc == 3 && std::strcmp(Tcl_GetString(objv[2]), "-recursive") == 0) {
            return Sp_CreateMutex(interp, 'r');
        }
        Tcl_WrongNumArgs(interp, 2, objv, "?-recursive?");
        return TCL_ERROR;
    }
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "mutexHandle");
        return TCL_ERROR;
    }
    if (index == M_DESTROY) {
        return Sp_DestroyMutex(interp, objv[2]);
    }
    SpMutexEntry *entry = Sp_FindMutex(interp, objv[2]);
    if (entry == nullptr) {
        return TCL_ERROR;
    }
    SpEntryRef ref(&entry->head);
    if (entry->kind == 'w') {
        return Sp_Fail(interp, "wrong mutex type, must be either exclusive or recursive");
    }
    if (index == M_LOCK) {
        switch (Sp_LockEntry(interp, entry, objv[2])) {
        case 1:
            return TCL_OK;
        case 0:
            return Sp_Fail(interp, exclRelock);
        default:
            return TCL_ERROR;
        }
    }
    if (!Sp_EntryUnlock(entry)) {
        return Sp_UnlockFailed(interp, Sp_EntryRecord(entry));
    }
    return TCL_OK;
}

// thread::rwmutex option ?args?
int
Sp_RwMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "rlock", "wlock", "unlock", nullptr};
    enum RwOption { W_CREATE, W_DESTROY, W_RLOCK, W_WLOCK, W_UNLOCK };
    int index = 0;
    if (Sp_GetOption(interp, objc, objv, options, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (index == W_CREATE) {
        if (objc > 2) {
            Tcl_WrongNumArgs(interp, 2, objv, "create");
            return TCL_ERROR;
        }
        return Sp_CreateMutex(interp, 'w');
    }
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "mutexHandle");
        return TCL_ERROR;
    }
    if (index == W_DESTROY) {
        return Sp_DestroyMutex(interp, objv[2]);
    }
    SpMutexEntry *entry = Sp_FindMutex(interp, objv[2]);
    if (entry == nullptr) {
        return TCL_ERROR;
    }
    SpEntryRef ref(&entry->head);
    if (entry->kind != 'w') {
        return Sp_Fail(interp, "wrong mutex type, must be readwrite");
    }
    if (index == W_UNLOCK) {
        return Sp_RwMutexUnlock(&entry->primitive.rw) ? TCL_OK : Sp_Fail(interp, "mutex is not locked");
    }
    const bool read = index == W_RLOCK;
    Sp_LockWait wait{{"rwmutex", Tcl_GetString(objv[2]), read ? "read" : "write", nullptr},
                     1,
                     0,
                     nullptr,
                     nullptr};
    int result = 0;
    for (bool again = true; again;) {
        result = read ? Sp_RwMutexRLock(&entry->primitive.rw, &wait)
                      : Sp_RwMutexWLock(&entry->primitive.rw, &wait);
        if (Sp_AfterWait(interp, &wait, result, &again) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    switch (index) {
    case W_RLOCK:
        if (!result) {
            return Sp_Fail(interp, "read-locking already write-locked mutex from the same thread");
        }
        return TCL_OK;
    default:
        switch (result) {
        case 1:
            return TCL_OK;
        case 0:
            return Sp_Fail(interp, "write-locking the same read-write mutex twice from the same thread");
        default:
            return Sp_Fail(interp, "write-locking a read-write mutex read-locked by the same thread");
        }
    }
}

// thread::cond option ?args?
int
Sp_CondObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "notify", "wait", nullptr};
    enum CondOption { C_CREATE, C_DESTROY, C_NOTIFY, C_WAIT };
    int index = 0;
    if (Sp_GetOption(interp, objc, objv, options, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (index == C_CREATE) {
        if (objc > 2) {
            Tcl_WrongNumArgs(interp, 2, objv, "create");
            return TCL_ERROR;
        }
        SpCondEntry *entry = new (Tcl_Alloc(sizeof(SpCondEntry))) SpCondEntry{};
        Sp_PrepareCondition(&entry->cond);
        entry->head.safe = Tcl_IsSafe(interp);
        Tcl_Obj *handle = Sp_NewHandleName('c');
        Sp_AddEntry(spCondBuckets, Tcl_GetString(handle), &entry->head);
        Tcl_SetObjResult(interp, handle);
        return TCL_OK;
    }
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "condHandle ?args?");
        return TCL_ERROR;
    }
    if (index == C_DESTROY) {
        switch (Sp_DestroyCondEntry(Tcl_GetString(objv[2]), Tcl_IsSafe(interp))) {
        case 1:
            return TCL_OK;
        case -1:
            return Sp_NoSuchHandle(interp, "condition variable", objv[2]);
        default:
            return Sp_Fail(interp, "condition variable is in use");
        }
    }
    SpCondEntry *cond = Sp_FindCond(interp, objv[2]);
    if (cond == nullptr) {
        return TCL_ERROR;
    }
    SpEntryRef condRef(&cond->head);
    if (index == C_NOTIFY) {
        Sp_CondEntryNotify(cond);
        return TCL_OK;
    }
    if (objc != 4 && objc != 5) {
        Tcl_WrongNumArgs(interp, 2, objv, "condHandle mutexHandle ?timeout?");
        return TCL_ERROR;
    }
    int timeout = 0;
    if (objc == 5 && Thr_GetInt(interp, objv[4], &timeout) != TCL_OK) {
        return TCL_ERROR;
    }
    SpMutexEntry *mutex = Sp_FindMutex(interp, objv[3]);
    if (mutex == nullptr) {
        return TCL_ERROR;
    }
    SpEntryRef mutexRef(&mutex->head);
    // No part of the graph: any thread may notify. An interrupt that does
    // not end the wait returns as a notify would.
    Sp_LockWait wait{
        {"cond", Tcl_GetString(objv[2]), Tcl_GetString(objv[3]), nullptr}, 0, 0, nullptr, nullptr};
    switch (Sp_CondEntryWait(cond, mutex, timeout, &wait)) {
    case 1:
        return TCL_OK;
    case SP_LOCK_INTERRUPTED:
        return Thr_WaitCheck(interp, wait.record);
    case 0:
        return Sp_Fail(interp, "mutex not locked or wrong type");
    default:
        return Sp_Fail(interp, "condition variable is waited on with another mutex");
    }
}

// A thread that ends at once inside a thread::eval script (a host thread
// running thread::exit) never returns to the command; its exit handlers give the mutex (and the handle's
// use) back instead, so that no mutex stays held by a thread that no longer
// exists. A -lock mutex is given back with the thread's other holds.
void
Sp_UnlockEvalOnExit(ClientData clientData)
{
    Sp_RecMutexUnlock(static_cast<Sp_RecMutex **>(clientData));
}

void
Sp_ReleaseEntryOnExit(ClientData clientData)
{
    auto *entry = static_cast<SpMutexEntry *>(clientData);
    Sp_ReleaseEntry(&entry->head);
}

// thread::eval ?-lock mutexHandle? arg ?arg ...?
int
Sp_EvalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
        return Sp_EvalUsage(interp, objv[0]);
    }
    if (std::strcmp(Tcl_GetString(objv[1]), "-lock") != 0) {
        // All unlocked evals of trusted interpreters exclude each other, and
        // so do those of safe ones; a thread may nest them.
        Sp_RecMutex **evalMutex = Tcl_IsSafe(interp) ? &spSafeEvalMutex : &spEvalMutex;
        Sp_LockWait wait{{"eval", nullptr, nullptr, nullptr}, 1, 0, nullptr, nullptr};
        for (bool again = true; again;) {
            if (Sp_AfterWait(interp, &wait, Sp_RecMutexLock(evalMutex, &wait), &again) != TCL_OK) {
                return TCL_ERROR;
            }
        }
        Tcl_CreateThreadExitHandler(Sp_UnlockEvalOnExit, evalMutex);
        int code = Sp_EvalWords(interp, objc - 1, objv + 1);
        Tcl_DeleteThreadExitHandler(Sp_UnlockEvalOnExit, evalMutex);
        Sp_RecMutexUnlock(evalMutex);
        return code;
    }
    if (objc < 4) {
        return Sp_EvalUsage(interp, objv[0]);
    }
    SpMutexEntry *entry = Sp_FindMutex(interp, objv[2]);
    if (entry == nullptr) {
        return TCL_ERROR;
    }
    SpEntryRef ref(&entry->head);
    if (entry->kind == 'w') {
        return Sp_Fail(interp, "wrong mutex type, must be exclusive or recursive");
    }
    switch (Sp_LockEntry(interp, entry, objv[2])) {
    case 1:
        break;
    case 0:
        return Sp_Fail(interp, exclRelock);
    default:
        return TCL_ERROR;
    }
    Tcl_CreateThreadExitHandler(Sp_ReleaseEntryOnExit, entry);
    int code = Sp_EvalWords(interp, objc - 3, objv + 3);
    Tcl_DeleteThreadExitHandler(Sp_ReleaseEntryOnExit, entry);
    // The script may have unlocked the mutex itself; that is not an error.
    (void)Sp_EntryUnlock(entry);
    return code;
}

// Any run of colons separates namespaces, so these are ::thread::mutex etc.
constexpr Thr_CommandRow spCommands[] = {
    {"thread::::mutex", Sp_MutexObjCmd},
    {"thread::::rwmutex", Sp_RwMutexObjCmd},
    {"thread::::cond", Sp_CondObjCmd},
    {"thread::::semaphore", Sp_SemaphoreObjCmd},
    {"thread::::eval", Sp_EvalObjCmd},
};

} // namespace

extern "C" THREADPKG_API int
Sp_Init(Tcl_Interp *interp)
{
    Sp_SetupRegistries();
    return Thr_CreateCommands(interp, spCommands);
}
