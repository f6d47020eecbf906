// Thread creation and the life of a started thread (the start block,
// Thr_Main), hold counts, thread::exit (which unwinds the thread's evaluation
// back to the top level that ends it) and thread::join, and the thread exit
// handler that answers everybody still waiting on an ending thread.
// Lock: registryLock (the creator holds it while it creates and registers
// the new thread; the exit handler holds it while it purges and sweeps). No
// script runs with it held.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__)
#include <pthread.h>
#if defined(__FreeBSD__) || defined(__OpenBSD__)
#include <pthread_np.h>
#endif
#endif

#include "threads/threads_int.h"

namespace {

constexpr const char THR_DEFAULT_SCRIPT[] = "thread::wait";
constexpr int THR_EXIT_CODE = 666;

// Made by the creator, who registers the new thread's record before the
// thread runs; owned and freed by the new thread.
struct StartBlock {
    ThreadRecord *record; // already linked; the new thread adopts it
    char *script;         // the start script's copy
    int length;
    int ownScript;        // not the default script
    int safe;             // created from a safe interpreter
};

// Threads created joinable and not yet joined, by id; the value is non-null
// for a sandboxed thread (safe interpreters may join it), else null. Joining goes
// through this table so that an id that was never joinable, or was joined
// already, is refused instead of being handed to the system's join. The id
// of a thread not yet joined is not given to another thread, so an id is in
// the table once.
Tcl_HashTable joinableThreads GUARDED_BY(registryLock);
bool joinableThreadsMade GUARDED_BY(registryLock) = false;

// What the table keeps of a joinable thread. A joiner waits for ended
// before it calls the system's join, so that a cancel can end its wait: the
// thread sets it in its exit handler, when only Tcl's own finalisation is
// left for it to run.
struct Thr_Joinable {
    int safe;    // sandboxed: safe interpreters may join it
    int joining; // a thread waits to join it; others are refused meanwhile
    int ended;
};
// Woken when a joinable thread has ended; waited on with registryLock.
Tcl_Condition joinEnded;

// Whether the calling thread is the process's initial thread, whose end
// leaves the process running for as long as any other thread lives.
int
Thr_IsProcessMainThread()
{
#if defined(__linux__)
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__)
    return pthread_main_np() != 0;
#else
    return 0;
#endif
}

Tcl_Interp *
Thr_RootInterp(Tcl_Interp *interp)
{
    while (Thr_GetParent(interp) != nullptr) {
        interp = Thr_GetParent(interp);
    }
    return interp;
}

// Cancels every evaluation in the interpreter trees of interp and of the
// thread's main interpreter, for unwinding: no [catch] stops the error, and
// the nested event loops of those interpreters (vwait, update, thread::wait)
// end with it. Tcl delivers a cancellation through an asynchronous handler;
// running the handlers here makes it take effect before this command's own
// caller sees the error.
void
Thr_UnwindEvaluation(Tcl_Interp *interp)
{
    Tcl_Interp *mainInterp = Thr_OwnRecord()->interp;
    Tcl_Interp *root = Thr_RootInterp(interp);
    (void)Tcl_CancelEval(root, nullptr, nullptr, TCL_CANCEL_UNWIND);
    if (mainInterp != nullptr && Thr_RootInterp(mainInterp) != root) {
        (void)Tcl_CancelEval(Thr_RootInterp(mainInterp), nullptr, nullptr, TCL_CANCEL_UNWIND);
    }
    (void)Tcl_AsyncInvoke(interp, TCL_ERROR);
}

// Thread exit handler of a thread that thread::exit unwound: gives back the
// standard error channel that was kept quiet meanwhile, so that Tcl closes
// it as at any thread's end.
void
Thr_RestoreStderr(ClientData clientData)
{
    auto chan = static_cast<Tcl_Channel>(clientData);
    Tcl_SetStdChannel(chan, TCL_STDERR);
    if (chan != nullptr) {
        // Tcl_SetStdChannel took a hold of its own: the one Tcl took when
        // the channel first became standard goes.
        (void)Tcl_UnregisterChannel(nullptr, chan);
    }
}

// Takes id out of the joinable table; 1 if it was there. A safe interpreter
// sees only the sandboxed threads in the table.
int
Thr_TakeJoinable(Tcl_Interp *interp, Tcl_ThreadId id) REQUIRES(registryLock)
{
    if (!joinableThreadsMade) {
        return 0;
    }
    Tcl_HashEntry *entry =
        Tcl_FindHashEntry(&joinableThreads, reinterpret_cast<const char *>(id));
    if (entry == nullptr) {
        return 0;
    }
    auto *joinable = static_cast<Thr_Joinable *>(Tcl_GetHashValue(entry));
    if (joinable->joining || (!joinable->safe && Tcl_IsSafe(interp))) {
        return 0;
    }
    joinable->joining = 1;
    return 1;
}

// The entry of id, which the caller is joining.
Tcl_HashEntry *
Thr_JoinEntry(Tcl_ThreadId id) REQUIRES(registryLock)
{
    return Tcl_FindHashEntry(&joinableThreads, reinterpret_cast<const char *>(id));
}

// Waits until the thread id that the caller joins has ended, or a cancel
// ends the wait: then the thread may be joined again, and TCL_ERROR.
int
Thr_AwaitJoinable(Tcl_Interp *interp, Tcl_ThreadId id) REQUIRES(registryLock)
{
    auto *joinable = static_cast<Thr_Joinable *>(Tcl_GetHashValue(Thr_JoinEntry(id)));
    if (joinable->ended) {
        return TCL_OK;
    }
    Thr_WaitRecord *wait = Thr_OwnWaitRecord();
    char words[THR_HANDLE_SIZE + 8] = "join ";
    Thr_FormatHandle(id, words + 5);
    Thr_WaitFrame frame;
    Thr_WaitBegin(wait, &frame, words, &registryLock, &joinEnded, nullptr, 0, 1);
    int code = TCL_OK;
    while (!joinable->ended) {
        // Woken when a joinable thread ends, or by a cancel.
        while (!joinable->ended && !Thr_WaitInterrupted(wait)) {
            registryLock.Wait(&joinEnded);
        }
        if (joinable->ended) {
            break;
        }
        registryLock.Unlock(); // the cancel handler takes it
        code = Thr_WaitCheck(interp, wait);
        registryLock.Lock();
        if (code != TCL_OK) {
            joinable->joining = 0;
            break;
        }
    }
    Thr_WaitEnd(wait, &frame);
    return code;
}

Tcl_ThreadCreateType
Thr_Main(ClientData clientData)
{
    auto *start = static_cast<StartBlock *>(clientData);
    ThreadRecord *record = start->record;
    char *script = start->script;
    const int length = start->length;
    const int ownScript = start->ownScript;
    const int safe = start->safe;
    Tcl_Free(reinterpret_cast<char *>(start));

    if (safe) {
        Thr_SandboxThreadBegins(); // before every other exit handler
    }
    Thr_AdoptRecord(record);
    Thr_OwnTopLevel();
    Tcl_CreateThreadExitHandler(Thr_OnExit, script);
    // Tcl can make no interpreter once the process has begun to exit (an
    // exit right after thread::create): the gate then keeps the thread
    // waiting until the process ends. Right after it, the interpreter.
    Thr_EnterStart();
    Tcl_Interp *interp = Thr_CreateThreadInterp(safe);
    Thr_ScriptFrame frame;
    {
        MutexGuard guard(&registryLock);
        Thr_PrepareOwnRecord(record);
        // Busy from before the start script, so that a cancellation asked
        // while the thread starts, stamped as the script begins, finds it
        // running; the default script only enters the event loop, where
        // there is nothing to stop.
        if (ownScript) {
            Thr_EnterScript(&frame);
        }
    }
    // Set before any initialisation script can run a thread:: command, so
    // that Thr_FirstUse never takes this thread for an unknown one.
    record->interp = interp;
    Thr_WatchInterp(record);
    // Making the interpreter made the thread's event queue.
    Thr_OpenQueue(record);

    if (safe) {
        // What a safe interpreter starts is as limited as itself.
        (void)Thr_InitSafePackage(interp);
    } else {
        (void)Tcl_Init(interp);
        (void)Thr_InitPackage(interp);
    }
    {
        MutexGuard guard(&registryLock);
        Thr_MarkSafety(record);
    }
    Thr_LeaveStart();
    Thr_StartCancels(record);

    Tcl_Preserve(interp);
    int code = Tcl_EvalEx(interp, script, length, TCL_EVAL_GLOBAL);
    if (ownScript) {
        Thr_LeaveFrame(&frame);
    }
    // After thread::exit the error is the unwinding, not a failure.
    if (code != TCL_OK && !Thr_Exiting() && !Tcl_InterpDeleted(interp)) {
        Thr_ReportError(interp);
    }
    Thr_Unregister(record);
    Thr_DeleteThreadInterp(interp);
    Tcl_Release(interp);
    // Checked again: a script run by the deletion may end the thread too.
    Thr_EndThread(Thr_Exiting() ? THR_EXIT_CODE : code);
}

int
Thr_Spawn(Tcl_Interp *interp, const char *script, int createFlags, int preserved)
{
    const int safe = Tcl_IsSafe(interp);
    // A sandbox cannot take from the host the threads it needs.
    if (safe && Thr_ReserveSandboxThread(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    auto *start = reinterpret_cast<StartBlock *>(Tcl_Alloc(sizeof(StartBlock)));
    start->length = static_cast<int>(std::strlen(script));
    start->script = Thr_CopyString(script, start->length);
    start->ownScript = script != THR_DEFAULT_SCRIPT;
    start->safe = safe;
    // The new thread is registered here, before it runs, so that this
    // command never waits for it: a wait that the new thread ended woke the
    // creator on the new thread's core while it was busy making its
    // interpreter, and the creator, moved to another core, started the
    // next thread there, with caches cold to what the last one left. Work
    // sent to the thread meanwhile is held until it has an event queue.
    ThreadRecord *record = Thr_NewRecord();
    start->record = record;
    Thr_WatchExit();
    Tcl_ThreadId id = nullptr;
    MutexGuard guard(&registryLock);
    // The hold is there before the thread is visible, so that its start
    // script can never see it released before the creator adds it.
    record->holdCount = preserved ? 1 : 0;
    record->queueHeld = 1;
    record->starting = 1;
    if (safe) {
        record->flags |= THR_SAFE; // what the thread's initialisation makes it
    }
    // Under registryLock, which the new thread takes before it reads its
    // record: the id is written and the record linked before that.
    if (Tcl_CreateThread(&id, Thr_Main, start, TCL_THREAD_STACK_DEFAULT, createFlags) !=
        TCL_OK) {
        Tcl_Free(start->script);
        Tcl_Free(reinterpret_cast<char *>(start));
        Thr_FreeRecord(record);
        if (safe) {
            Thr_UnreserveSandboxThread();
        }
        Tcl_SetObjResult(interp, Tcl_NewStringObj(THR_CANT_CREATE_THREAD, -1));
        return TCL_ERROR;
    }
    Thr_LinkStarting(record, id);
    if (createFlags & TCL_THREAD_JOINABLE) {
        if (!joinableThreadsMade) {
            Tcl_InitHashTable(&joinableThreads, TCL_ONE_WORD_KEYS);
            joinableThreadsMade = true;
        }
        int isNew = 0;
        Tcl_HashEntry *entry =
            Tcl_CreateHashEntry(&joinableThreads, reinterpret_cast<const char *>(id), &isNew);
        auto *joinable = reinterpret_cast<Thr_Joinable *>(Tcl_Alloc(sizeof(Thr_Joinable)));
        *joinable = Thr_Joinable{safe, 0, 0};
        Tcl_SetHashValue(entry, joinable);
    }
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(id, handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return TCL_OK;
}

} // namespace

int
Thr_AdjustHolds(Tcl_Interp *interp, const Tcl_ThreadId *id, Thr_HoldOp op, int wait)
{
    ThreadRecord *self = Thr_OwnRecord();
    int count = 0;
    {
        MutexGuard guard(&registryLock);
        ThreadRecord *record = self;
        if (id != nullptr) {
            record = Thr_LookupFrom(interp, *id);
            if (record == nullptr) {
                Thr_NoSuchThread(interp, *id);
                return TCL_ERROR;
            }
        } else if (!Thr_Reaches(interp, self)) {
            // A sandbox inside a trusted thread must not stop that thread.
            Thr_NoSuchThread(interp, Tcl_GetCurrentThread());
            return TCL_ERROR;
        }
        // Waiting on the own thread would wait for an event that only this
        // thread, blocked, could serve: the release goes ahead without it.
        int waits = op == THR_DROP && wait && id != nullptr && record != self &&
                    record->holdCount - 1 <= 0;
        if (waits && !Thr_BeginWait(interp, self, record)) {
            return TCL_ERROR;
        }
        record->holdCount += op;
        count = record->holdCount;
        if (count <= 0) {
            record->loopStopped = true;
            if (id != nullptr) {
                Thr_Unlink(record);
                // Its drain waiters must not wait for a loop that is ending.
                Tcl_ConditionNotify(&record->drainCond);
                SendResult *result = nullptr;
                if (waits) {
                    result = Thr_NewPendingResult(*id);
                    self->waitResult = result;
                }
                // An empty event wakes the thread's loop so that it sees
                // loopStopped.
                Thr_QueueSend(record, nullptr, nullptr, result, 0);
                if (result != nullptr) {
                    // Answered when the target served the wake-up event,
                    // when its loop purged it, or by its exit sweep. A
                    // cancel ends the wait only: the release is done.
                    char words[THR_HANDLE_SIZE + 8] = "release ";
                    Thr_FormatHandle(*id, words + 8);
                    int timedOut = 0;
                    if (Thr_AwaitResult(interp, self, result, words, Thr_DeadlineIn(THR_NO_TIMEOUT),
                                        &timedOut) != TCL_OK) {
                        Thr_EndWait(self);
                        return TCL_ERROR;
                    }
                    Thr_FreePendingResult(result);
                }
            }
        }
        if (waits) {
            Thr_EndWait(self);
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(count > 0 ? count : 0));
    return TCL_OK;
}

// thread::create ?-joinable? ?-preserved? ?--? ?script?
int
Thr_CreateObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    const char *script = THR_DEFAULT_SCRIPT;
    int createFlags = TCL_THREAD_NOFLAGS;
    int preserved = 0;
    for (int i = 1; i < objc; i++) {
        const char *word = Tcl_GetString(objv[i]);
        if (std::strcmp(word, "--") == 0) {
            if (i + 2 != objc) {
                Tcl_WrongNumArgs(interp, 1, objv, "?-joinable? ?script?");
                return TCL_ERROR;
            }
            script = Tcl_GetString(objv[i + 1]);
            break;
        } else if (std::strcmp(word, "-joinable") == 0) {
            createFlags = TCL_THREAD_JOINABLE;
        } else if (std::strcmp(word, "-preserved") == 0) {
            preserved = 1;
        } else if (i + 1 == objc) {
            script = word;
        } else {
            Tcl_WrongNumArgs(interp, 1, objv, "?-joinable? ?script?");
            return TCL_ERROR;
        }
    }
    return Thr_Spawn(interp, script, createFlags, preserved);
}

// thread::preserve ?threadId?
int
Thr_PreserveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?threadId?");
        return TCL_ERROR;
    }
    Tcl_ThreadId id;
    if (objc == 2 && Thr_ParseHandle(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    return Thr_AdjustHolds(interp, objc == 2 ? &id : nullptr, THR_HOLD, 0);
}

// thread::release ?-wait? ?threadId?
int
Thr_ReleaseObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-wait? ?threadId?");
        return TCL_ERROR;
    }
    int wait = 0;
    Tcl_Obj *handle = nullptr;
    if (objc > 1) {
        if (std::strcmp(Tcl_GetString(objv[1]), "-wait") == 0) {
            if (objc != 3) {
                // -wait names nothing to wait for.
                Tcl_WrongNumArgs(interp, 1, objv, "?-wait? ?threadId?");
                return TCL_ERROR;
            }
            wait = 1;
            handle = objv[2];
        } else {
            handle = objv[1]; // a second word is ignored
        }
    }
    Tcl_ThreadId id;
    if (handle != nullptr && Thr_ParseHandle(interp, handle, &id) != TCL_OK) {
        return TCL_ERROR;
    }
    return Thr_AdjustHolds(interp, handle != nullptr ? &id : nullptr, THR_DROP, wait);
}

void
Thr_ExitThread(Tcl_Interp *interp)
{
    Thr_Unregister(nullptr);
    Thr_ExitState *state = Thr_OwnExitState();
    if (!state->ownTopLevel || !Thr_CanCancelEval()) {
        // A thread of the host: no top level of ours is there to end it
        // once unwound, so it ends here. The initial thread ends the whole
        // process; ending only that thread would leave the process running,
        // unreachable, for as long as any thread serves its event loop.
        if (Thr_IsProcessMainThread()) {
            Tcl_Exit(THR_EXIT_CODE);
        }
        Thr_EndThread(THR_EXIT_CODE);
    }
    if (!state->exiting) {
        // Tcl reports a background-error handler that fails on the thread's
        // standard error channel, and one that ran thread::exit fails with
        // the unwinding: the thread says nothing more from here on.
        Tcl_Channel errChannel = Tcl_GetStdChannel(TCL_STDERR);
        Tcl_SetStdChannel(nullptr, TCL_STDERR);
        Tcl_CreateThreadExitHandler(Thr_RestoreStderr, errChannel);
        state->exiting = 1;
    }
    Thr_UnwindEvaluation(interp);
}

// thread::exit ?anything?
int
Thr_ExitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Thr_FirstUse(interp);
    // Tcl hides exit from safe interpreters: a sandbox ends only a thread
    // that is wholly its own.
    if (Tcl_IsSafe(interp) && !Thr_OwnsThread(interp)) {
        Thr_SafeDenied(interp, "end this thread");
        return TCL_ERROR;
    }
    Thr_ExitThread(interp);
    return Thr_Unwound(interp);
}

void
Thr_EndThread(int code)
{
    Tcl_ExitThread(code);
    std::abort(); // not reached: the system's thread exit never returns
}

// thread::join id
int
Thr_JoinObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "id");
        return TCL_ERROR;
    }
    Tcl_ThreadId id;
    if (Thr_ParseHandle(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    int joinable = 0;
    {
        MutexGuard guard(&registryLock);
        joinable = id != Tcl_GetCurrentThread() && Thr_TakeJoinable(interp, id);
        if (joinable) {
            if (Thr_AwaitJoinable(interp, id) != TCL_OK) {
                return TCL_ERROR;
            }
            Tcl_HashEntry *entry = Thr_JoinEntry(id);
            Tcl_Free(static_cast<char *>(Tcl_GetHashValue(entry)));
            Tcl_DeleteHashEntry(entry);
        }
    }
    int state = 0;
    int code = joinable ? Tcl_JoinThread(id, &state) : TCL_ERROR;
    if (code == TCL_OK) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(state));
        return TCL_OK;
    }
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(id, handle);
    Tcl_AppendResult(interp, "cannot join thread ", handle, nullptr);
    return code;
}

void
Thr_OnExit(ClientData clientData)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    ThreadRecord *record = Thr_OwnRecord();
    if (clientData != nullptr && clientData != emptyResultMarker) {
        Tcl_Free(static_cast<char *>(clientData));
    }
    Thr_DropServing(record);
    {
        MutexGuard guard(&registryLock);
        if (joinableThreadsMade) {
            if (Tcl_HashEntry *entry = Thr_JoinEntry(self)) {
                static_cast<Thr_Joinable *>(Tcl_GetHashValue(entry))->ended = 1;
                Tcl_ConditionNotify(&joinEnded);
            }
        }
        Thr_Unlink(record);
        Tcl_DeleteEvents(Thr_PurgeEvent, nullptr);
        Thr_PendingSweep(self);
        Thr_ChannelSweep(self);
        Thr_ForgetWaitsOn(record);
        // A thread can end inside one of its own waits (a transfer runs a
        // reflected channel's watch script before it blocks); the list of
        // waiting threads must not keep a record that Tcl is about to free.
        Thr_EndWait(record);
        // Senders held back by this thread's event mark see it gone and
        // leave; the record is freed after this handler, so wait for them.
        Tcl_ConditionNotify(&record->drainCond);
        while (record->drainWaiters > 0) {
            registryLock.Wait(&record->drainCond);
        }
        if (record->drainCond != nullptr) {
            Tcl_ConditionFinalize(&record->drainCond);
        }
    }
    Thr_ReleaseDroppedReplies(record);
    Thr_CancelIdleSends(record);
    Thr_DropCancel(record);
    Thr_UnwatchInterp(record);
}
