// The pool model: the registry of pools and their handles, holds and
// reference counts, teardown, the job queue, stored outcomes, and the
// sleep-and-wake mechanism. Locks, outermost first: tpoolListMutex, then a
// pool's mutex. Neither is held while a script runs; a thread that waits for
// a pool releases the pool's mutex and serves its own event loop.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "pool/tpool_int.h"

Thr_Mutex tpoolListMutex;
Thr_Mutex tpoolStartMutex;

namespace {

TpoolRecord *tpoolListHead GUARDED_BY(tpoolListMutex) = nullptr;
// The handle number of the next pool; counts up, so no number is given twice.
std::atomic<uintptr_t> tpoolNextHandleId{TPOOL_FIRST_HANDLE_ID};
Tcl_ThreadDataKey tpoolDataKey;

// Frees the record once its last hold is gone: no command, worker or
// registry entry can reach it any more.
void
Tpool_FreePool(TpoolRecord *pool) NO_THREAD_SAFETY_ANALYSIS
{
    if (pool->initScript != nullptr) {
        Tcl_Free(pool->initScript);
    }
    if (pool->exitScript != nullptr) {
        Tcl_Free(pool->exitScript);
    }
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&pool->doneJobs, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        Tpool_FreeJob(static_cast<TpoolJob *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(&pool->doneJobs);
    // Every pending job is still queued: a running job belongs to a worker,
    // and a worker holds the pool.
    Tcl_DeleteHashTable(&pool->pendingJobs);
    for (TpoolJob *job = pool->queueTail; job != nullptr;) {
        TpoolJob *older = job->prevPtr;
        Tpool_FreeJob(job);
        job = older;
    }
    pool->mutex.Finalize();
    Tcl_ConditionFinalize(&pool->cond);
    pool->~TpoolRecord();
    Tcl_Free(reinterpret_cast<char *>(pool));
}

// The timer of a limited sleep: ends the sleep in the thread's own loop.
void
Tpool_SleepExpired(ClientData clientData)
{
    *static_cast<int *>(clientData) = 1;
}

void
Tpool_UnlinkSleeper(TpoolSleeper *sleeper, TpoolRecord *pool) REQUIRES(pool->mutex)
{
    if (sleeper->prevPtr != nullptr) {
        sleeper->prevPtr->nextPtr = sleeper->nextPtr;
    } else {
        pool->sleepersHead = sleeper->nextPtr;
    }
    if (sleeper->nextPtr != nullptr) {
        sleeper->nextPtr->prevPtr = sleeper->prevPtr;
    } else {
        pool->sleepersTail = sleeper->prevPtr;
    }
    sleeper->prevPtr = sleeper->nextPtr = nullptr;
}

// Thread exit handler: a thread that ends at once in the middle of a wait (a
// host thread whose served script called thread::exit) leaves its sleepers
// on the stack it abandons.
// Unlink them so no waker touches them, and drop the hold each waiting
// command had on its pool.
void
Tpool_FreeSleepers(ClientData clientData)
{
    auto *state = static_cast<TpoolThreadState *>(clientData);
    for (TpoolSleeper *sleeper = state->sleepers; sleeper != nullptr;) {
        TpoolSleeper *outer = sleeper->outerPtr;
        TpoolRecord *pool = sleeper->pool;
        {
            MutexGuard guard(&pool->mutex);
            if (!sleeper->woken.load(std::memory_order_relaxed)) {
                Tpool_UnlinkSleeper(sleeper, pool);
            }
        }
        Tpool_Unuse(pool);
        sleeper = outer;
    }
    state->sleepers = nullptr;
}

} // namespace

TpoolThreadState *
Tpool_ThreadState()
{
    return static_cast<TpoolThreadState *>(
        Tcl_GetThreadData(&tpoolDataKey, sizeof(TpoolThreadState)));
}

void
Tpool_FormatHandle(TpoolRecord *pool, char *buffer)
{
    std::snprintf(buffer, TPOOL_HANDLE_SIZE, "%s%p", "tpool",
                  reinterpret_cast<void *>(pool->handleId));
}

TpoolRecord *
Tpool_FindPoolLocked(Tcl_Interp *interp, const char *handle)
{
    void *number = nullptr;
    if (std::sscanf(handle, "tpool%p", &number) != 1) {
        return nullptr;
    }
    for (TpoolRecord *pool = tpoolListHead; pool != nullptr; pool = pool->nextPtr) {
        if (pool->handleId == reinterpret_cast<uintptr_t>(number)) {
            // A sandbox posting to a trusted pool would run its scripts in
            // full interpreters.
            return pool->safe || interp == nullptr || !Tcl_IsSafe(interp) ? pool : nullptr;
        }
    }
    return nullptr;
}

TpoolRecord *
Tpool_FindPool(Tcl_Interp *interp, const char *handle)
{
    MutexGuard guard(&tpoolListMutex);
    TpoolRecord *pool = Tpool_FindPoolLocked(interp, handle);
    if (pool != nullptr) {
        // The registry's hold keeps the count above 0 while we hold the lock.
        Tpool_Use(pool);
    }
    return pool;
}

TpoolRecord *
Tpool_RegistryHead()
{
    return tpoolListHead;
}

void
Tpool_Register(TpoolRecord *pool)
{
    MutexGuard guard(&tpoolListMutex);
    pool->prevPtr = nullptr;
    pool->nextPtr = tpoolListHead;
    if (tpoolListHead != nullptr) {
        tpoolListHead->prevPtr = pool;
    }
    tpoolListHead = pool;
}

void
Tpool_Use(TpoolRecord *pool)
{
    pool->useCount.fetch_add(1, std::memory_order_relaxed);
}

void
Tpool_Unuse(TpoolRecord *pool)
{
    if (pool->useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Tpool_FreePool(pool);
    }
}

TpoolRecord *
Tpool_NewPool(int minWorkers, int maxWorkers, int idleTime, const char *initScript,
              const char *exitScript, int safe)
{
    // Value-initialised: every field zero, as the record starts out.
    auto *pool = new (Tcl_Alloc(sizeof(TpoolRecord))) TpoolRecord{};
    pool->useCount.store(1, std::memory_order_relaxed);
    pool->handleId = tpoolNextHandleId.fetch_add(1, std::memory_order_relaxed);
    pool->minWorkers = minWorkers;
    pool->maxWorkers = maxWorkers;
    pool->idleTime = idleTime;
    pool->initScript = initScript != nullptr ? Thr_CopyString(initScript) : nullptr;
    pool->exitScript = exitScript != nullptr ? Thr_CopyString(exitScript) : nullptr;
    pool->safe = safe;
    Tcl_InitHashTable(&pool->doneJobs, TCL_ONE_WORD_KEYS);
    Tcl_InitHashTable(&pool->pendingJobs, TCL_ONE_WORD_KEYS);
    // Tcl creates a mutex or condition on first use, testing its pointer
    // without a lock; create both now, before any other thread can see them.
    {
        MutexGuard guard(&pool->mutex);
        const Tcl_Time now = {0, 0};
        pool->mutex.Wait(&pool->cond, &now);
    }
    return pool;
}

int
Tpool_Preserve(TpoolRecord *pool)
{
    return ++pool->refCount;
}

int
Tpool_Release(TpoolRecord *pool)
{
    if (--pool->refCount > 0) {
        return pool->refCount;
    }
    if (pool->prevPtr != nullptr) {
        pool->prevPtr->nextPtr = pool->nextPtr;
    } else {
        tpoolListHead = pool->nextPtr;
    }
    if (pool->nextPtr != nullptr) {
        pool->nextPtr->prevPtr = pool->prevPtr;
    }
    pool->nextPtr = pool->prevPtr = nullptr;
    return 0;
}

bool
Tpool_TearDown(TpoolRecord *pool, const Thr_Deadline *deadline, Tcl_Interp *interp)
{
    bool finished = true;
    // A worker that tears down its own pool (from a job or a script of its
    // own) must not wait for itself.
    TpoolThreadState *state = Tpool_ThreadState();
    int self = (state->workerPool == pool && state->workerPhase != TPOOL_NO_WORKER) ? 1 : 0;
    TpoolShownWait shown;
    {
        MutexGuard guard(&pool->mutex);
        pool->tearDown = 1;
        Tcl_ConditionNotify(&pool->cond);
        Tpool_WakeAll(pool);
        // Woken by every worker that stops serving, ends its exit script or
        // fails to start, and by the deadline. Busy workers finish their job
        // first. A thread that exits meanwhile, or a deadline that passes,
        // ends the wait; the workers' own holds keep the record until they
        // are gone.
        while (pool->numWorkers + pool->startingWorkers + pool->exitingWorkers > self) {
            if (interp != nullptr) {
                char handle[TPOOL_HANDLE_SIZE];
                Tpool_FormatHandle(pool, handle);
                shown.Show("tpool::release", handle);
            }
            if (!Tpool_Sleep(pool, deadline, interp)) {
                finished = false;
                break;
            }
            if (deadline != nullptr && Thr_DeadlinePassed(*deadline)) {
                break;
            }
        }
    }
    Tpool_Unuse(pool);
    return finished;
}

void
Tpool_QueueJob(TpoolJob *job, TpoolRecord *pool)
{
    job->prevPtr = pool->queueTail;
    job->nextPtr = nullptr;
    if (pool->queueTail != nullptr) {
        pool->queueTail->nextPtr = job;
    }
    pool->queueTail = job;
    if (pool->queueHead == nullptr) {
        pool->queueHead = job;
    }
    if (job->detached) {
        job->olderDetached = pool->detachedTail;
        job->newerDetached = nullptr;
        if (pool->detachedTail != nullptr) {
            pool->detachedTail->newerDetached = job;
        } else {
            pool->detachedHead = job;
        }
        pool->detachedTail = job;
    }
}

void
Tpool_UnlinkJob(TpoolJob *job, TpoolRecord *pool)
{
    if (job->prevPtr != nullptr) {
        job->prevPtr->nextPtr = job->nextPtr;
    } else {
        pool->queueHead = job->nextPtr;
    }
    if (job->nextPtr != nullptr) {
        job->nextPtr->prevPtr = job->prevPtr;
    } else {
        pool->queueTail = job->prevPtr;
    }
    job->prevPtr = job->nextPtr = nullptr;
    if (job->detached) {
        if (job->olderDetached != nullptr) {
            job->olderDetached->newerDetached = job->newerDetached;
        } else {
            pool->detachedHead = job->newerDetached;
        }
        if (job->newerDetached != nullptr) {
            job->newerDetached->olderDetached = job->olderDetached;
        } else {
            pool->detachedTail = job->olderDetached;
        }
        job->olderDetached = job->newerDetached = nullptr;
    }
}

TpoolJob *
Tpool_FindQueuedJob(TpoolRecord *pool, int id)
{
    if (id == 0) {
        return pool->detachedTail;
    }
    // Ids of jobs not detached are never 0 and are given to one job at a
    // time, so the pending job of an id is the only one that can have it.
    Tcl_HashEntry *entry =
        Tcl_FindHashEntry(&pool->pendingJobs, reinterpret_cast<char *>(static_cast<intptr_t>(id)));
    if (entry == nullptr) {
        return nullptr;
    }
    auto *job = static_cast<TpoolJob *>(Tcl_GetHashValue(entry));
    // Pending but running: a worker has it, and it is in no queue.
    bool queued = job->prevPtr != nullptr || pool->queueHead == job;
    return queued ? job : nullptr;
}

TpoolJob *
Tpool_TakeJob(TpoolRecord *pool)
{
    TpoolJob *job = pool->queueHead;
    if (job != nullptr) {
        Tpool_UnlinkJob(job, pool);
    }
    return job;
}

void
Tpool_ClearOutcome(TpoolJob *job)
{
    Thr_FreeText(job->resultText);
    Thr_FreeText(job->errorCodeText);
    Thr_FreeText(job->errorInfoText);
    job->resultText = job->errorCodeText = job->errorInfoText = nullptr;
}

void
Tpool_FreeJob(TpoolJob *job)
{
    Tpool_DropCallback(job);
    Tpool_ClearOutcome(job);
    if (job->script != nullptr) {
        Tcl_Free(job->script);
    }
    Tcl_Free(reinterpret_cast<char *>(job));
}

bool
Tpool_Sleep(TpoolRecord *pool, const Thr_Deadline *deadline, Tcl_Interp *interp)
{
    TpoolThreadState *state = Tpool_ThreadState();
    if (!state->sleeperHandlerSet) {
        Tcl_CreateThreadExitHandler(Tpool_FreeSleepers, state);
        state->sleeperHandlerSet = 1;
        // Tcl makes a thread's event-queue mutex on first use and publishes
        // it without a barrier, and a waker locks it to queue the wake-up. A
        // thread that no thread:: command registered (the main thread of a
        // script that only uses pools) may never have used its queue yet:
        // preparing it here, before the sleeper is linked under pool->mutex,
        // orders that creation before any waker's lock.
        Thr_PrepareEventQueue();
    }
    TpoolSleeper sleeper{};
    sleeper.threadId = Tcl_GetCurrentThread();
    sleeper.pool = pool;
    sleeper.prevPtr = pool->sleepersTail;
    if (pool->sleepersTail != nullptr) {
        pool->sleepersTail->nextPtr = &sleeper;
    } else {
        pool->sleepersHead = &sleeper;
    }
    pool->sleepersTail = &sleeper;
    sleeper.outerPtr = state->sleepers;
    state->sleepers = &sleeper;

    pool->mutex.Unlock();
    // A limited sleep has a timer of its own in this thread's loop, so the
    // limit ends it even when no other event comes.
    int expired = 0;
    Tcl_TimerToken timer = nullptr;
    if (deadline != nullptr && deadline->limited) {
        timer = Tcl_CreateTimerHandler(Thr_MsLeft(*deadline), Tpool_SleepExpired, &expired);
    }
    // Woken by Tpool_WakeAll, which sets the flag and queues an event to
    // this thread, or by the timer; everything else the loop serves
    // meanwhile is the thread's own business (sends, timers, nested waits
    // with their own sleepers). A served script that ran thread::exit ends
    // the wait too, and so does a cancellation of the waiting script
    // (thread::cancel, or the process exit unwinding the job of a worker),
    // which the loop has served as an asynchronous handler.
    bool cancelled = false;
    while (!sleeper.woken.load(std::memory_order_acquire) && !Thr_Exiting()) {
        // Tcl reports a plain cancellation once: its message is left now.
        if (interp != nullptr && Tcl_Canceled(interp, TCL_LEAVE_ERR_MSG) != TCL_OK) {
            cancelled = true;
            break;
        }
        if (expired) {
            // Tcl's timers run on the wall clock and the limit on the steady
            // one: a timer that fired before the limit is set again for the
            // rest, so the sleep never ends short of it.
            if (Thr_DeadlinePassed(*deadline)) {
                break;
            }
            expired = 0;
            timer = Tcl_CreateTimerHandler(Thr_MsLeft(*deadline), Tpool_SleepExpired, &expired);
        }
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
    }
    if (timer != nullptr && !expired) {
        Tcl_DeleteTimerHandler(timer);
    }
    state->sleepers = sleeper.outerPtr;
    pool->mutex.Lock();
    // Not woken: still linked, and a waker must not find it once this frame
    // is gone. (A waker unlinks before it sets the flag, under the mutex.)
    if (!sleeper.woken.load(std::memory_order_relaxed)) {
        Tpool_UnlinkSleeper(&sleeper, pool);
    }
    return !Thr_Exiting() && !cancelled;
}

int
Tpool_GiveUp(Tcl_Interp *interp)
{
    // A cancellation has left its message; thread::exit leaves none.
    return Thr_Exiting() ? Thr_Unwound(interp) : TCL_ERROR;
}

void
Tpool_WakeAll(TpoolRecord *pool)
{
    while (pool->sleepersHead != nullptr) {
        TpoolSleeper *sleeper = pool->sleepersHead;
        Tpool_UnlinkSleeper(sleeper, pool);
        Tcl_ThreadId id = sleeper->threadId;
        // The sleeper may be gone as soon as the flag is set.
        sleeper->woken.store(1, std::memory_order_release);
        Thr_WakeThread(id);
    }
}

int
Tpool_RunScript(Tcl_Interp *interp, const char *script, Tcl_Size length, TpoolJob *job)
{
    // Evaluated as an object so that the whole script is byte-compiled:
    // loops at the top level of a job then run compiled, as in a procedure.
    Tcl_Obj *scriptObj = Tcl_NewStringObj(script, length);
    Tcl_IncrRefCount(scriptObj);
    int code = Tcl_EvalObjEx(interp, scriptObj, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(scriptObj);
    if (job == nullptr || job->detached) {
        return code;
    }
    job->code = code;
    Thr_CaptureOutcome(interp, code, &job->resultText, &job->errorCodeText, &job->errorInfoText);
    return code;
}

void
Tpool_MoveResult(Tcl_Interp *interp, TpoolJob *job)
{
    if (interp != nullptr) {
        if (job->code == TCL_ERROR) {
            Thr_SetRemoteError(interp, job->resultText, job->errorCodeText, job->errorInfoText);
        } else if (job->resultText == nullptr || job->resultText == emptyResultMarker) {
            Tcl_ResetResult(interp);
        } else {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(job->resultText, -1));
        }
    }
    Tpool_ClearOutcome(job);
}

void
Tpool_AppExit(ClientData)
{
    // Release every pool once; tear down those that reach 0 after the
    // registry lock is dropped, so their workers' scripts can still use any
    // pool command. No job may hold the process: the running jobs of those
    // pools are unwound, all at once, and the wait for their workers has a
    // limit. Queued jobs are dropped with the pool.
    TpoolRecord *dying = nullptr;
    {
        MutexGuard guard(&tpoolListMutex);
        for (TpoolRecord *pool = tpoolListHead; pool != nullptr;) {
            TpoolRecord *next = pool->nextPtr;
            if (Tpool_Release(pool) == 0) {
                pool->nextPtr = dying;
                dying = pool;
                MutexGuard poolGuard(&pool->mutex);
                // Set before the unwinding, so no worker takes another job.
                pool->tearDown = 1;
                pool->exitUnwind = 1;
                Tpool_UnwindJobs(pool);
            }
            pool = next;
        }
    }
    const Thr_Deadline deadline = Thr_DeadlineIn(TPOOL_EXIT_WAIT_MS);
    while (dying != nullptr) {
        TpoolRecord *pool = dying;
        {
            MutexGuard guard(&tpoolListMutex);
            dying = pool->nextPtr;
            pool->nextPtr = nullptr;
        }
        Tpool_TearDown(pool, &deadline);
    }
}
