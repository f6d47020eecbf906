// Completion callbacks of tpool::post -command: the home through which a
// worker reaches the posting interpreter, the event that runs the callback
// there, and the clean-up when that interpreter or its thread ends first.
// Lock: tpoolCallbackMutex, taken alone or inside a pool's mutex (a worker
// queues the callback as it stores the outcome); only Tcl's event-queue
// locks are taken inside it. No callback runs with a lock held.
#include <new>

#include "pool/tpool_int.h"

Thr_Mutex tpoolCallbackMutex;

namespace {

// The assoc data of an interpreter that has posted with -command.
constexpr char TPOOL_HOME_KEY[] = "threadpkg:tpoolCallbackHome";

// One finished job's callback, on its way from the worker to the posting
// thread.
struct TpoolCallback {
    TpoolCallbackHome *home;  // holds one reference
    char *command;            // owned
    int jobId;
    TpoolCallback *next;      // in the collection of a purge
};

struct TpoolCallbackEvent {
    Tcl_Event header;  // proc Tpool_ServeCallback
    TpoolCallback *callback;
};

void
Tpool_DropHome(TpoolCallbackHome *home) EXCLUDES(tpoolCallbackMutex)
{
    bool last = false;
    {
        MutexGuard guard(&tpoolCallbackMutex);
        last = --home->refCount == 0;
    }
    if (last) {
        home->~TpoolCallbackHome();
        Tcl_Free(reinterpret_cast<char *>(home));
    }
}

void
Tpool_FreeCallback(TpoolCallback *callback)
{
    Tpool_DropHome(callback->home);
    Tcl_Free(callback->command);
    Tcl_Free(reinterpret_cast<char *>(callback));
}

// Assoc-data delete procedure, in the owning thread: the interpreter is
// being deleted, or its thread ends. No callback may run in it any more;
// those still queued or not yet queued are dropped when they come.
void
Tpool_ForgetInterp(ClientData clientData, Tcl_Interp *)
{
    auto *home = static_cast<TpoolCallbackHome *>(clientData);
    {
        MutexGuard guard(&tpoolCallbackMutex);
        home->interp = nullptr;
    }
    TpoolThreadState *state = Tpool_ThreadState();
    if (home->prevHome != nullptr) {
        home->prevHome->nextHome = home->nextHome;
    } else {
        state->callbackHomes = home->nextHome;
    }
    if (home->nextHome != nullptr) {
        home->nextHome->prevHome = home->prevHome;
    }
    home->prevHome = home->nextHome = nullptr;
    Tpool_DropHome(home);
}

// The event procedure, in the posting thread: calls the command with the
// job id appended, at global level, unless its interpreter is gone.
int
Tpool_ServeCallback(Tcl_Event *eventPtr, int)
{
    TpoolCallback *callback = reinterpret_cast<TpoolCallbackEvent *>(eventPtr)->callback;
    Tcl_Interp *interp = nullptr;
    {
        MutexGuard guard(&tpoolCallbackMutex);
        interp = callback->home->interp;
    }
    // Only this thread deletes the interpreter, so a pointer that is still
    // set names one that is there.
    if (interp != nullptr && !Tcl_InterpDeleted(interp)) {
        Tcl_Preserve(interp);
        Tcl_Obj *command = Tcl_NewStringObj(callback->command, -1);
        Tcl_IncrRefCount(command);
        int code = Tcl_ListObjAppendElement(interp, command, Tcl_NewIntObj(callback->jobId));
        if (code == TCL_OK) {
            code = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
        }
        Tcl_DecrRefCount(command);
        if (code == TCL_ERROR) {
            Tcl_AddErrorInfo(interp, "\n    (completion callback of tpool::post -command)");
            Tcl_BackgroundError(interp);
        }
        Tcl_Release(interp);
    }
    Tpool_FreeCallback(callback);
    return 1;
}

// Filter of the purge at thread exit: takes this thread's queued callbacks
// out (Tcl frees the events) and collects them, to be freed once Tcl's
// queue lock is released (freeing one takes tpoolCallbackMutex, which a
// worker holds while it queues).
int
Tpool_PurgeCallback(Tcl_Event *eventPtr, ClientData clientData)
{
    if (eventPtr->proc != Tpool_ServeCallback) {
        return 0;
    }
    auto *collected = static_cast<TpoolCallback **>(clientData);
    TpoolCallback *callback = reinterpret_cast<TpoolCallbackEvent *>(eventPtr)->callback;
    callback->next = *collected;
    *collected = callback;
    return 1;
}

// Thread exit handler: no callback can reach this thread once it has gone
// (its id may name a later thread), and Tcl drops queued events without
// running them, so forget every home and free what is queued.
void
Tpool_EndCallbacks(ClientData clientData)
{
    auto *state = static_cast<TpoolThreadState *>(clientData);
    while (state->callbackHomes != nullptr) {
        TpoolCallbackHome *home = state->callbackHomes;
        Tcl_Interp *interp = nullptr;
        {
            MutexGuard guard(&tpoolCallbackMutex);
            interp = home->interp;
        }
        // Unhooked first, so a later deletion of the interpreter does not
        // forget the home a second time.
        Tcl_SetAssocData(interp, TPOOL_HOME_KEY, nullptr, nullptr);
        Tpool_ForgetInterp(home, interp);
    }
    TpoolCallback *collected = nullptr;
    Tcl_DeleteEvents(Tpool_PurgeCallback, &collected);
    while (collected != nullptr) {
        TpoolCallback *callback = collected;
        collected = callback->next;
        Tpool_FreeCallback(callback);
    }
}

} // namespace

TpoolCallbackHome *
Tpool_HoldCallbackHome(Tcl_Interp *interp)
{
    auto *home = static_cast<TpoolCallbackHome *>(Tcl_GetAssocData(interp, TPOOL_HOME_KEY, nullptr));
    if (home == nullptr) {
        TpoolThreadState *state = Tpool_ThreadState();
        if (!state->callbackHandlerSet) {
            Tcl_CreateThreadExitHandler(Tpool_EndCallbacks, state);
            state->callbackHandlerSet = 1;
            // Workers lock this thread's event queue to queue callbacks; its
            // creation is ordered before theirs by the pool's mutex, which
            // publishes the job.
            Thr_PrepareEventQueue();
        }
        home = new (Tcl_Alloc(sizeof(TpoolCallbackHome))) TpoolCallbackHome{};
        home->threadId = Tcl_GetCurrentThread();
        {
            MutexGuard guard(&tpoolCallbackMutex);
            home->interp = interp;
            home->refCount = 1;  // the interpreter's, dropped when it forgets the home
        }
        home->nextHome = state->callbackHomes;
        if (state->callbackHomes != nullptr) {
            state->callbackHomes->prevHome = home;
        }
        state->callbackHomes = home;
        Tcl_SetAssocData(interp, TPOOL_HOME_KEY, Tpool_ForgetInterp, home);
    }
    MutexGuard guard(&tpoolCallbackMutex);
    home->refCount++;
    return home;
}

void
Tpool_QueueCallback(TpoolJob *job)
{
    if (job->callbackHome == nullptr) {
        return;
    }
    auto *callback = reinterpret_cast<TpoolCallback *>(Tcl_Alloc(sizeof(TpoolCallback)));
    callback->home = job->callbackHome;  // the job's reference goes with it
    callback->command = job->callbackCommand;
    callback->jobId = job->id;
    callback->next = nullptr;
    job->callbackHome = nullptr;
    job->callbackCommand = nullptr;
    {
        MutexGuard guard(&tpoolCallbackMutex);
        // Set only while the thread has not passed its exit handler, so its
        // id still names it and its queue is there.
        if (callback->home->interp != nullptr) {
            auto *event = reinterpret_cast<TpoolCallbackEvent *>(Tcl_Alloc(sizeof(TpoolCallbackEvent)));
            event->header.proc = Tpool_ServeCallback;
            event->header.nextPtr = nullptr;
            event->callback = callback;
            Tcl_ThreadQueueEvent(callback->home->threadId, &event->header, TCL_QUEUE_TAIL);
            Tcl_ThreadAlert(callback->home->threadId);
            return;
        }
    }
    // The posting interpreter or its thread is gone; the outcome stays in
    // the pool for tpool::get.
    Tpool_FreeCallback(callback);
}

void
Tpool_DropCallback(TpoolJob *job)
{
    if (job->callbackHome != nullptr) {
        Tpool_DropHome(job->callbackHome);
        job->callbackHome = nullptr;
    }
    if (job->callbackCommand != nullptr) {
        Tcl_Free(job->callbackCommand);
        job->callbackCommand = nullptr;
    }
}
