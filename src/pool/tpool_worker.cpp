// Worker threads of a thread pool: the start-up handshake, the job loop with
// its idle timeout, the exit script, and the bookkeeping of a worker that
// ends abruptly. Each worker has its own interpreter with the whole package
// (a safe one for a pool that a safe interpreter created).
// Locks: a pool's mutex, then tpoolStartMutex (never both at once here);
// tpoolCallbackMutex inside a pool's mutex, to queue a job's callback.
// Job, init and exit scripts always run with no lock held. The process exit
// reaches a busy worker through an asynchronous handler of its own, marked
// under the pool's mutex.
#include <cstdint>

#include "pool/tpool_int.h"

// What a creator waits for while its new worker starts. It lives on the
// creator's stack; the worker stops touching it once it has reported.
struct TpoolStartBlock {
    TpoolJob outcome;        // pool to serve; on failure the error texts
    Tcl_Condition started;   // the creator waits here, with tpoolStartMutex
    int status GUARDED_BY(tpoolStartMutex);  // -1 pending, 0 started, 1 failed
};

// A worker while it serves a pool's queue, linked in the pool's list, on
// the worker's stack. Through it the process exit unwinds the worker's job.
struct TpoolServing {
    Tcl_ThreadId threadId;
    Tcl_Interp *interp;             // the worker's
    Thr_ScriptState *scriptState;   // the worker's
    Tcl_AsyncHandler unwindHandler; // made and deleted by the worker
    Thr_WaitRecord *waitRecord;     // the worker's, woken with the handler's mark
    TpoolServing *prevPtr;          // the pool's list, guarded by its mutex
    TpoolServing *nextPtr;
};

namespace {

constexpr int TPOOL_START_PENDING = -1;
constexpr int TPOOL_START_OK = 0;
constexpr int TPOOL_START_FAILED = 1;

void
Tpool_ReportStart(TpoolStartBlock *block, int status)
{
    MutexGuard guard(&tpoolStartMutex);
    block->status = status;
    Tcl_ConditionNotify(&block->started);
}

void
Tpool_StoreOutcome(TpoolRecord *pool, TpoolJob *job) REQUIRES(pool->mutex)
{
    if (pool->exitUnwind) {
        // Unwound by the process exit (or ended as it began): the job did
        // not finish, and the posting thread is on its way out.
        Tpool_DropCallback(job);
    }
    if (job->detached) {
        Tpool_FreeJob(job);
        return;
    }
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&pool->pendingJobs, reinterpret_cast<char *>(
                                                                     static_cast<intptr_t>(job->id)));
    if (entry != nullptr) {
        Tcl_DeleteHashEntry(entry);
    }
    int isNew = 0;
    entry = Tcl_CreateHashEntry(&pool->doneJobs,
                                reinterpret_cast<char *>(static_cast<intptr_t>(job->id)), &isNew);
    Tcl_SetHashValue(entry, job);
    // After the outcome is in: the callback may collect it at once.
    Tpool_QueueCallback(job);
}

// Thread exit handler of a worker. It does nothing after a normal end; a
// worker whose script ended the thread (thread::exit) is taken out of the
// counts here, so teardown and waiters are not left waiting for it.
void
Tpool_WorkerGone(ClientData clientData)
{
    auto *state = static_cast<TpoolThreadState *>(clientData);
    TpoolRecord *pool = state->workerPool;
    if (pool == nullptr) {
        return;
    }
    {
        MutexGuard guard(&pool->mutex);
        switch (state->workerPhase) {
        case TPOOL_STARTING:
            pool->startingWorkers--;
            break;
        case TPOOL_SERVING:
            pool->numWorkers--;
            if (state->workerJob != nullptr) {
                TpoolJob *job = state->workerJob;
                if (!job->detached) {
                    Tcl_HashEntry *entry = Tcl_FindHashEntry(
                        &pool->pendingJobs,
                        reinterpret_cast<char *>(static_cast<intptr_t>(job->id)));
                    if (entry != nullptr) {
                        Tcl_DeleteHashEntry(entry);
                    }
                }
                Tpool_FreeJob(job);
                state->workerJob = nullptr;
            }
            break;
        case TPOOL_EXITING:
            pool->exitingWorkers--;
            break;
        default:
            break;
        }
        Tpool_WakeAll(pool);
    }
    if (state->workerPhase == TPOOL_STARTING && state->startBlock != nullptr) {
        TpoolJob *outcome = &state->startBlock->outcome;
        Tpool_ClearOutcome(outcome);
        outcome->code = TCL_ERROR;
        outcome->resultText = Thr_CopyString("worker thread exited during start-up");
        Tpool_ReportStart(state->startBlock, TPOOL_START_FAILED);
    }
    state->workerPool = nullptr;
    state->workerPhase = TPOOL_NO_WORKER;
    state->startBlock = nullptr;
    Tpool_Unuse(pool);
}

// The asynchronous handler of a serving worker, run in the worker: marked
// only by the process exit, it unwinds the job script the worker is running,
// as thread::cancel -unwind does. Between jobs, and in the exit script, the
// worker runs no job and nothing is cancelled; no job is taken once the
// pool is torn down, which the exit does before it marks the handler.
int
Tpool_UnwindHandler(ClientData clientData, Tcl_Interp *interp, int code)
{
    auto *serving = static_cast<TpoolServing *>(clientData);
    Thr_CancelOwnScript(serving->interp, interp, Thr_ScriptWord(serving->scriptState),
                        TCL_CANCEL_UNWIND, nullptr);
    return code;
}

void
Tpool_LinkServing(TpoolRecord *pool, TpoolServing *serving) REQUIRES(pool->mutex)
{
    serving->prevPtr = nullptr;
    serving->nextPtr = pool->serving;
    if (pool->serving != nullptr) {
        pool->serving->prevPtr = serving;
    }
    pool->serving = serving;
}

void
Tpool_UnlinkServing(TpoolRecord *pool, TpoolServing *serving) REQUIRES(pool->mutex)
{
    if (serving->prevPtr != nullptr) {
        serving->prevPtr->nextPtr = serving->nextPtr;
    } else {
        pool->serving = serving->nextPtr;
    }
    if (serving->nextPtr != nullptr) {
        serving->nextPtr->prevPtr = serving->prevPtr;
    }
    serving->prevPtr = serving->nextPtr = nullptr;
}

// Takes and runs jobs until the pool is torn down or the worker has been
// idle for a whole idle period while more than the minimum are running.
// Returns false when a job ran thread::exit: the worker then ends without
// its exit script, and Tpool_WorkerGone takes it and its job out of the
// pool's counts when the thread ends.
bool
Tpool_ServeQueue(Tcl_Interp *interp, TpoolRecord *pool, TpoolThreadState *state)
{
    const Tcl_Time limit = {pool->idleTime, 0};
    const long long limitUs = static_cast<long long>(pool->idleTime) * 1000000;

    // Unlinked under the pool's mutex before its handler is deleted, so the
    // exit never marks a handler that is gone.
    TpoolServing serving{};
    serving.threadId = Tcl_GetCurrentThread();
    serving.interp = interp;
    serving.scriptState = Thr_OwnScriptState();
    serving.unwindHandler = Tcl_AsyncCreate(Tpool_UnwindHandler, &serving);
    serving.waitRecord = Thr_OwnWaitRecord();

    pool->mutex.Lock();
    Tpool_LinkServing(pool, &serving);
    while (!pool->tearDown) {
        pool->idleWorkers++;
        Tpool_WakeAll(pool);
        TpoolJob *job = nullptr;
        bool timedOut = false;
        while (!pool->tearDown) {
            // Looked at after a timed-out wait too: a post may have queued a
            // job for this idle worker just before the limit, and leaving it
            // would strand the job with no worker to run it.
            job = Tpool_TakeJob(pool);
            if (job != nullptr || timedOut) {
                break;
            }
            // Woken by a post, by teardown, or by the idle limit. A wait
            // cut short by a notification starts a new idle period.
            if (pool->idleTime > 0) {
                Tcl_Time t0, t1;
                Tcl_GetTime(&t0);
                pool->mutex.Wait(&pool->cond, &limit);
                Tcl_GetTime(&t1);
                long long elapsedUs = (static_cast<long long>(t1.sec) - t0.sec) * 1000000 +
                                      (static_cast<long long>(t1.usec) - t0.usec);
                timedOut = elapsedUs >= limitUs;
            } else {
                pool->mutex.Wait(&pool->cond);
            }
        }
        pool->idleWorkers--;
        if (job == nullptr) {
            if (pool->tearDown || pool->numWorkers > pool->minWorkers) {
                break;
            }
            continue;
        }
        state->workerJob = job;
        pool->mutex.Unlock();
        Thr_ScriptFrame frame;
        Thr_EnterScript(&frame);
        Tpool_RunScript(interp, job->script, job->scriptLength, job);
        Thr_LeaveFrame(&frame);
        Tcl_Free(job->script);
        job->script = nullptr;
        if (Thr_Exiting()) {
            {
                MutexGuard guard(&pool->mutex);
                Tpool_UnlinkServing(pool, &serving);
            }
            Tcl_AsyncDelete(serving.unwindHandler);
            return false;
        }
        pool->mutex.Lock();
        state->workerJob = nullptr;
        Tpool_StoreOutcome(pool, job);
    }
    // Leaving the served count before the exit script runs lets that script
    // post to its own pool: a replacement worker can be started.
    Tpool_UnlinkServing(pool, &serving);
    pool->numWorkers--;
    pool->exitingWorkers++;
    state->workerPhase = TPOOL_EXITING;
    Tpool_WakeAll(pool);
    pool->mutex.Unlock();
    Tcl_AsyncDelete(serving.unwindHandler);
    return true;
}

Tcl_ThreadCreateType
Tpool_WorkerMain(ClientData clientData)
{
    auto *block = static_cast<TpoolStartBlock *>(clientData);
    TpoolRecord *pool = block->outcome.pool;
    if (pool->safe) {
        Thr_SandboxThreadBegins(); // before every other exit handler
    }
    Thr_OwnTopLevel();
    TpoolThreadState *state = Tpool_ThreadState();
    state->workerPool = pool;
    state->workerPhase = TPOOL_STARTING;
    state->startBlock = block;
    Tcl_CreateThreadExitHandler(Tpool_WorkerGone, state);

    Tcl_Interp *interp = Thr_CreateThreadInterp(pool->safe);
    bool started = false;
    if (pool->safe) {
        started = Thr_InitSafePackage(interp) == TCL_OK;
    } else {
        started = Tcl_Init(interp) == TCL_OK && Thr_InitPackage(interp) == TCL_OK;
    }
    if (!started) {
        block->outcome.resultText = Thr_CopyString(Tcl_GetStringResult(interp));
    } else if (pool->initScript != nullptr &&
               Tpool_RunScript(interp, pool->initScript, -1, &block->outcome) != TCL_OK) {
        // The outcome holds the script's result text, and after an error
        // its errorCode and errorInfo.
        started = false;
    }
    // A script that ran thread::exit ends the worker in the phase it was
    // in: Tpool_WorkerGone, run as the thread ends, reports the failed start
    // or drops the job, and takes the worker out of the pool's counts.
    bool exited = Thr_Exiting();
    if (!exited) {
        {
            MutexGuard guard(&pool->mutex);
            pool->startingWorkers--;
            if (started) {
                pool->numWorkers++;
                state->workerPhase = TPOOL_SERVING;
            } else {
                state->workerPhase = TPOOL_NO_WORKER;
            }
            Tpool_WakeAll(pool);
        }
        state->startBlock = nullptr;
        Tpool_ReportStart(block, started ? TPOOL_START_OK : TPOOL_START_FAILED);
        if (started) {
            exited = !Tpool_ServeQueue(interp, pool, state);
            if (!exited && pool->exitScript != nullptr) {
                Tpool_RunScript(interp, pool->exitScript, -1, nullptr);
            }
        }
    }
    Thr_DeleteThreadInterp(interp);
    if (!exited) {
        if (started) {
            MutexGuard guard(&pool->mutex);
            pool->exitingWorkers--;
            Tpool_WakeAll(pool);
        }
        state->workerPool = nullptr;
        state->workerPhase = TPOOL_NO_WORKER;
        Tpool_Unuse(pool);
    }
    // The same as Tcl_ExitThread(0) for a thread nobody joins, but the
    // thread ends by returning instead of unwinding this frame by force.
    Tcl_FinalizeThread();
    TCL_THREAD_CREATE_RETURN;
}

// Starts one worker and waits for its report. The caller has counted the
// start in startingWorkers and given the worker a hold on the pool.
int
Tpool_CreateWorker(Tcl_Interp *interp, TpoolRecord *pool) EXCLUDES(pool->mutex)
{
    TpoolStartBlock block{};
    block.outcome.pool = pool;
    bool created = true;
    int status = TPOOL_START_PENDING;
    {
        MutexGuard guard(&tpoolStartMutex);
        block.status = TPOOL_START_PENDING;
        Tcl_ThreadId id;
        if (Tcl_CreateThread(&id, Tpool_WorkerMain, &block, TCL_THREAD_STACK_DEFAULT,
                             TCL_THREAD_NOFLAGS) != TCL_OK) {
            created = false;
            if (pool->safe) {
                Thr_UnreserveSandboxThread(); // taken by Tpool_StartWorker
            }
        } else {
            // Woken by the worker's report, success or failure.
            while (block.status == TPOOL_START_PENDING) {
                tpoolStartMutex.Wait(&block.started);
            }
            status = block.status;
        }
    }
    Tcl_ConditionFinalize(&block.started);
    if (!created) {
        {
            MutexGuard guard(&pool->mutex);
            pool->startingWorkers--;
            Tpool_WakeAll(pool);
        }
        Tpool_Unuse(pool);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(THR_CANT_CREATE_THREAD, -1));
        return 1;
    }
    if (status == TPOOL_START_FAILED) {
        Tpool_MoveResult(interp, &block.outcome);
        return 1;
    }
    Tpool_ClearOutcome(&block.outcome);  // the init script's result
    return 0;
}

} // namespace

void
Tpool_UnwindJobs(TpoolRecord *pool)
{
    // Before 8.6 Tcl cannot cancel a script: the exit's wait has its limit.
    if (!Thr_CanCancelEval()) {
        return;
    }
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    for (TpoolServing *serving = pool->serving; serving != nullptr; serving = serving->nextPtr) {
        // A job that calls exit goes on with the exit itself.
        if (serving->threadId != self) {
            Tcl_AsyncMark(serving->unwindHandler);
            // A job blocked in a wait of the package runs no handler until
            // the wait looks at it.
            Thr_InterruptWait(serving->waitRecord, nullptr);
        }
    }
}

int
Tpool_StartWorker(Tcl_Interp *interp, TpoolRecord *pool)
{
    // A sandbox's pool counts its workers with the sandbox's threads. A
    // refusal changes nothing in the pool, so it wakes nobody: posts that
    // wait for a worker of a pool at the limit sleep until one is idle.
    if (pool->safe && Thr_ReserveSandboxThread(interp) != TCL_OK) {
        return TPOOL_START_REFUSED;
    }
    pool->startingWorkers++;
    Tpool_Use(pool);
    pool->mutex.Unlock();
    int failed = Tpool_CreateWorker(interp, pool);
    pool->mutex.Lock();
    return failed;
}

Tcl_Obj *
Tpool_PoolOfWorker(Tcl_ThreadId thread, int safeOnly)
{
    MutexGuard list(&tpoolListMutex);
    for (TpoolRecord *pool = Tpool_RegistryHead(); pool != nullptr; pool = pool->nextPtr) {
        if (safeOnly && !pool->safe) {
            continue;
        }
        bool found = false;
        {
            MutexGuard guard(&pool->mutex);
            for (TpoolServing *serving = pool->serving; serving != nullptr && !found;
                 serving = serving->nextPtr) {
                found = serving->threadId == thread;
            }
        }
        if (found) {
            char handle[TPOOL_HANDLE_SIZE];
            Tpool_FormatHandle(pool, handle);
            return Tcl_NewStringObj(handle, -1);
        }
    }
    return nullptr;
}
