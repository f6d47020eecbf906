// thread::semaphore: counting semaphores named by "sid%d" handles in the
// sync subsystem's handle registry (numbered with the mutexes and
// conditions), over the primitive of sp_semaphore.cpp. Locks: a bucket's
// lock for a lookup, a release or a destroy, and inside it, for the destroy
// check only, the semaphore's guard; an acquire waits with no registry lock
// held, keeping the entry in use meanwhile, so a destroy is refused.
#include <cstdio>
#include <new>

#include "sync/sp_int.h"

namespace {

SpSemaphoreEntry *
Sp_SemaphoreOf(SpEntryHead *head)
{
    return reinterpret_cast<SpSemaphoreEntry *>(head);
}

// The semaphore entry named by handle, referenced; null with the error left
// in interp when there is none.
SpSemaphoreEntry *
Sp_FindSemaphore(Tcl_Interp *interp, Tcl_Obj *handle)
{
    return Sp_SemaphoreOf(Sp_FindHandle(interp, spSemaphoreBuckets, "semaphore", handle));
}

// A count or a timeout word: an integer from 0 to SP_SEM_MAX_COUNT. What is
// not an integer of the int range at all gets Thr_GetInt's message.
int
Sp_GetSemaphoreNumber(Tcl_Interp *interp, const char *what, Tcl_Obj *word, int *value)
{
    int number = 0;
    if (Thr_GetInt(interp, word, &number) != TCL_OK) {
        return TCL_ERROR;
    }
    if (number < 0 || number > SP_SEM_MAX_COUNT) {
        char range[TCL_INTEGER_SPACE + 32];
        std::snprintf(range, sizeof(range), "\": must be an integer from 0 to %d",
                      SP_SEM_MAX_COUNT);
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "bad ", what, " \"", Tcl_GetString(word), range, nullptr);
        return TCL_ERROR;
    }
    *value = number;
    return TCL_OK;
}

// Destroy hooks, called with the bucket's lock held: a semaphore somebody
// waits on is busy (its waiters also keep the entry in use).
int
Sp_SemaphoreBusy(SpEntryHead *head)
{
    return Sp_SemaphoreWaiting(&Sp_SemaphoreOf(head)->sem) > 0;
}

void
Sp_SemaphoreDispose(SpEntryHead *head)
{
    SpSemaphoreEntry *entry = Sp_SemaphoreOf(head);
    Sp_SemaphoreFinalize(&entry->sem);
    entry->~SpSemaphoreEntry();
    Tcl_Free(reinterpret_cast<char *>(entry));
}

int
Sp_CreateSemaphore(Tcl_Interp *interp, int count)
{
    SpSemaphoreEntry *entry = new (Tcl_Alloc(sizeof(SpSemaphoreEntry))) SpSemaphoreEntry{};
    Sp_SemaphoreInit(&entry->sem, count);
    entry->head.safe = Tcl_IsSafe(interp);
    Tcl_Obj *handle = Sp_NewHandleName('s');
    Sp_AddEntry(spSemaphoreBuckets, Tcl_GetString(handle), &entry->head);
    Tcl_SetObjResult(interp, handle);
    return TCL_OK;
}

} // namespace

// thread::semaphore option ?args?
int
Sp_SemaphoreObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "acquire", "release", nullptr};
    enum SemaphoreOption { S_CREATE, S_DESTROY, S_ACQUIRE, S_RELEASE };
    int index = 0;
    if (Sp_GetOption(interp, objc, objv, options, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (index == S_CREATE) {
        int count = 0;
        if (objc > 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "?count?");
            return TCL_ERROR;
        }
        if (objc == 3 && Sp_GetSemaphoreNumber(interp, "count", objv[2], &count) != TCL_OK) {
            return TCL_ERROR;
        }
        return Sp_CreateSemaphore(interp, count);
    }
    if (index == S_DESTROY) {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "semaphoreHandle");
            return TCL_ERROR;
        }
        switch (Sp_DestroyEntry(spSemaphoreBuckets, Tcl_GetString(objv[2]), Sp_SemaphoreBusy,
                                Sp_SemaphoreDispose, Tcl_IsSafe(interp))) {
        case 1:
            return TCL_OK;
        case -1:
            return Sp_NoSuchHandle(interp, "semaphore", objv[2]);
        default:
            return Sp_Fail(interp, "semaphore is in use");
        }
    }
    const bool acquire = index == S_ACQUIRE;
    if (objc != 3 && objc != 4) {
        Tcl_WrongNumArgs(interp, 2, objv,
                         acquire ? "semaphoreHandle ?timeout?" : "semaphoreHandle ?count?");
        return TCL_ERROR;
    }
    // acquire: the timeout in milliseconds, none meaning no limit;
    // release: the units to add, one by default.
    int number = acquire ? SP_SEM_FOREVER : 1;
    if (objc == 4 &&
        Sp_GetSemaphoreNumber(interp, acquire ? "timeout" : "count", objv[3], &number) != TCL_OK) {
        return TCL_ERROR;
    }
    SpSemaphoreEntry *entry = Sp_FindSemaphore(interp, objv[2]);
    if (entry == nullptr) {
        return TCL_ERROR;
    }
    SpEntryRef ref(&entry->head);
    if (acquire) {
        // Blocks without serving events, like thread::mutex lock, until a
        // unit comes, the time passes or a cancel ends it; an interrupt that
        // does not end it waits on for the time left.
        Sp_LockWait wait{{"semaphore", Tcl_GetString(objv[2]), nullptr, nullptr}, 0, 0, nullptr,
                         nullptr};
        const Thr_Deadline deadline = Thr_DeadlineIn(number);
        for (;;) {
            int taken = Sp_SemaphoreAcquire(&entry->sem, number, &wait);
            if (taken != SP_LOCK_INTERRUPTED) {
                Tcl_SetObjResult(interp, Tcl_NewIntObj(taken));
                return TCL_OK;
            }
            if (Thr_WaitCheck(interp, wait.record) != TCL_OK) {
                return TCL_ERROR;
            }
            if (deadline.limited) {
                number = Thr_MsLeft(deadline);
            }
        }
    }
    if (!Sp_SemaphoreRelease(&entry->sem, number)) {
        char message[TCL_INTEGER_SPACE + 40];
        std::snprintf(message, sizeof(message), "semaphore count would exceed %d",
                      SP_SEM_MAX_COUNT);
        return Sp_Fail(interp, message);
    }
    return TCL_OK;
}
