// The tpool:: commands and Tpool_Init. A command finds its pool under
// tpoolListMutex and keeps a hold on it until it returns, so a concurrent
// release to zero cannot free the record under it. Locks, outermost first:
// tpoolListMutex, then the pool's mutex; waits happen in Tpool_Sleep with
// the pool's mutex released.
#include <climits>
#include <cstdint>
#include <cstring>

#include "pool/tpool_int.h"

namespace {

Thr_Once tpoolExitHandlerOnce;

inline char *
Tpool_IdKey(int id)
{
    return reinterpret_cast<char *>(static_cast<intptr_t>(id));
}

// "can not find threadpool "<handle>""
int
Tpool_NotFound(Tcl_Interp *interp, Tcl_Obj *handle)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "can not find threadpool \"", Tcl_GetString(handle), "\"", nullptr);
    return TCL_ERROR;
}

// A plain post or a wait on its own pool from a worker's init script could
// wait for a worker that is itself still starting; refuse it.
int
Tpool_RefuseOwnInit(Tcl_Interp *interp, TpoolRecord *pool, Tcl_Obj *handle)
{
    TpoolThreadState *state = Tpool_ThreadState();
    if (state->workerPool != pool || state->workerPhase != TPOOL_STARTING) {
        return TCL_OK;
    }
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "can not wait for threadpool \"", Tcl_GetString(handle),
                     "\" in its own init script", nullptr);
    return TCL_ERROR;
}

// The usage text tpool::wait and tpool::cancel share, and that of a
// tpool::wait with its time limit.
constexpr char TPOOL_JOBLIST_USAGE[] = "tpoolId jobIdList ?listVar";
constexpr char TPOOL_TIMED_WAIT_USAGE[] = "?-timeout ms? tpoolId jobIdList ?listVar?";

// The words tpool::wait and tpool::cancel share, "tpoolId jobIdList
// ?listVar", from objv[first] on: Parse checks the count, splits the list
// (kept alive, since scripts served while waiting could change the word),
// finds the pool with a hold and reads every id as an integer. All is given
// back at scope end.
class TpoolJobList {
  public:
    TpoolJobList() = default;
    ~TpoolJobList()
    {
        if (ids != nullptr) {
            Tcl_Free(reinterpret_cast<char *>(ids));
        }
        if (list != nullptr) {
            Tcl_DecrRefCount(list);
        }
        if (pool != nullptr) {
            Tpool_Unuse(pool);
        }
    }
    TpoolJobList(const TpoolJobList &) = delete;
    TpoolJobList &operator=(const TpoolJobList &) = delete;

    int Parse(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int first = 1,
              const char *usage = TPOOL_JOBLIST_USAGE)
    {
        if (objc - first < 2 || objc - first > 3) {
            Tcl_WrongNumArgs(interp, 1, objv, usage);
            return TCL_ERROR;
        }
        handle = objv[first];
        listVar = objc - first == 3 ? objv[first + 2] : nullptr;
        if (Tcl_ListObjGetElements(interp, objv[first + 1], &count, &elements) != TCL_OK) {
            return TCL_ERROR;
        }
        list = Tcl_NewListObj(count, elements);
        Tcl_IncrRefCount(list);
        Tcl_ListObjGetElements(nullptr, list, &count, &elements);
        pool = Tpool_FindPool(interp, Tcl_GetString(handle));
        if (pool == nullptr) {
            return Tpool_NotFound(interp, handle);
        }
        if (count > 0) {
            ids = reinterpret_cast<int *>(Tcl_Alloc(static_cast<size_t>(count) * sizeof(int)));
        }
        for (Tcl_Size i = 0; i < count; i++) {
            if (Thr_GetInt(interp, elements[i], &ids[i]) != TCL_OK) {
                return TCL_ERROR;
            }
        }
        return TCL_OK;
    }

    Tcl_Obj *handle = nullptr;
    Tcl_Obj *listVar = nullptr;  // the name of the list variable, if given
    TpoolRecord *pool = nullptr;
    Tcl_Obj *list = nullptr;
    Tcl_Size count = 0;
    Tcl_Obj **elements = nullptr;
    int *ids = nullptr;
};

// Sets the list variable of tpool::wait and tpool::cancel, when one is named.
int
Tpool_SetListVar(Tcl_Interp *interp, Tcl_Obj *listVar, Tcl_Obj *list)
{
    if (listVar == nullptr) {
        Tcl_DecrRefCount(list);
        return TCL_OK;
    }
    Tcl_Obj *set = Tcl_ObjSetVar2(interp, listVar, nullptr, list, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(list);
    return set != nullptr ? TCL_OK : TCL_ERROR;
}

bool
Tpool_IsDone(TpoolRecord *pool, int id) REQUIRES(pool->mutex)
{
    return Tcl_FindHashEntry(&pool->doneJobs, Tpool_IdKey(id)) != nullptr;
}

bool
Tpool_IsPending(TpoolRecord *pool, int id) REQUIRES(pool->mutex)
{
    return Tcl_FindHashEntry(&pool->pendingJobs, Tpool_IdKey(id)) != nullptr;
}

// The next job id of the pool: 1, 2, ... and, after the largest, 1 again,
// skipping ids whose jobs are still known.
int
Tpool_NextJobId(TpoolRecord *pool) REQUIRES(pool->mutex)
{
    do {
        pool->lastJobId = pool->lastJobId == INT_MAX ? 1 : pool->lastJobId + 1;
    } while (Tpool_IsDone(pool, pool->lastJobId) || Tpool_IsPending(pool, pool->lastJobId));
    return pool->lastJobId;
}

// tpool::create ?-minworkers count? ?-maxworkers count? ?-initcmd script? ?-exitcmd script? ?-idletime seconds?
int
Tpool_CreateObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"-minworkers", "-maxworkers", "-initcmd",
                                          "-exitcmd",    "-idletime",   nullptr};
    enum CreateOption { OPT_MINWORKERS, OPT_MAXWORKERS, OPT_INITCMD, OPT_EXITCMD, OPT_IDLETIME };
    static const char usage[] = "?-minworkers count? ?-maxworkers count? ?-initcmd script? "
                                "?-exitcmd script? ?-idletime seconds?";

    if (objc % 2 == 0) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    int minWorkers = 0;
    int maxWorkers = TPOOL_DEFAULT_MAX_WORKERS;
    int idleTime = 0;
    const char *initScript = nullptr;
    const char *exitScript = nullptr;
    for (int i = 1; i < objc; i += 2) {
        int index = 0;
        if (Tcl_GetIndexFromObj(nullptr, objv[i], options, "option", TCL_EXACT, &index) != TCL_OK) {
            Tcl_WrongNumArgs(interp, 1, objv, usage);
            return TCL_ERROR;
        }
        Tcl_Obj *value = objv[i + 1];
        switch (static_cast<CreateOption>(index)) {
        case OPT_MINWORKERS:
            if (Thr_GetInt(interp, value, &minWorkers) != TCL_OK) {
                return TCL_ERROR;
            }
            break;
        case OPT_MAXWORKERS:
            if (Thr_GetInt(interp, value, &maxWorkers) != TCL_OK) {
                return TCL_ERROR;
            }
            break;
        case OPT_IDLETIME:
            if (Thr_GetInt(interp, value, &idleTime) != TCL_OK) {
                return TCL_ERROR;
            }
            break;
        case OPT_INITCMD:
            initScript = Tcl_GetString(value);
            break;
        case OPT_EXITCMD:
            exitScript = Tcl_GetString(value);
            break;
        }
    }
    // A pool can always get a worker (a maximum of 0 would leave every
    // plain post waiting for good), and a negative idle time, which would
    // make idle workers spin, means no idle timeout.
    if (minWorkers < 0) {
        minWorkers = 0;
    }
    if (maxWorkers <= 0) {
        maxWorkers = TPOOL_DEFAULT_MAX_WORKERS;
    }
    if (minWorkers > maxWorkers) {
        maxWorkers = minWorkers;
    }
    if (idleTime < 0) {
        idleTime = 0;
    }

    TpoolRecord *pool = Tpool_NewPool(minWorkers, maxWorkers, idleTime, initScript, exitScript,
                                       Tcl_IsSafe(interp));
    bool failed = false;
    {
        MutexGuard guard(&pool->mutex);
        for (int i = 0; i < minWorkers && !failed; i++) {
            failed = Tpool_StartWorker(interp, pool) != 0;
        }
    }
    if (failed) {
        // The workers already running refer to the pool: stop them before
        // the creator's hold goes. The wait may serve events, which must not
        // replace the start-up error.
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_ERROR);
        Tpool_TearDown(pool);
        return Tcl_RestoreInterpState(interp, saved);
    }
    Tpool_Register(pool);

    char handle[TPOOL_HANDLE_SIZE];
    Tpool_FormatHandle(pool, handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return TCL_OK;
}

// tpool::names
int
Tpool_NamesObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    char handle[TPOOL_HANDLE_SIZE];
    MutexGuard guard(&tpoolListMutex);
    for (TpoolRecord *pool = Tpool_RegistryHead(); pool != nullptr; pool = pool->nextPtr) {
        Tpool_FormatHandle(pool, handle);
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(handle, -1));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

// Starts a worker for a post. A sandbox's pool that the limit on the
// threads of sandboxes keeps from growing serves the job with the workers
// it has; only one that has none fails, with the limit's message.
int
Tpool_GrowForPost(Tcl_Interp *interp, TpoolRecord *pool) REQUIRES(pool->mutex)
{
    const int failed = Tpool_StartWorker(interp, pool);
    if (failed == TPOOL_START_REFUSED && pool->numWorkers + pool->startingWorkers > 0) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    return failed == 0 ? TCL_OK : TCL_ERROR;
}

// tpool::post ?-detached? ?-nowait? ?-command cmd? tpoolId script
int
Tpool_PostObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"-detached", "-nowait", "-command", nullptr};
    enum PostOption { OPT_DETACHED, OPT_NOWAIT, OPT_COMMAND };
    // A call without -command is told the usage it always was.
    static const char plainUsage[] = "?-detached? ?-nowait? tpoolId script";
    static const char usage[] = "?-detached? ?-nowait? ?-command cmd? tpoolId script";

    int detached = 0;
    int noWait = 0;
    Tcl_Obj *command = nullptr;
    // The words of -command pairs, beside the five words at most of a post.
    int commandWords = 0;
    int i = 1;
    for (; i < objc && Tcl_GetString(objv[i])[0] == '-'; i++) {
        int index = 0;
        if (Tcl_GetIndexFromObj(nullptr, objv[i], options, "option", TCL_EXACT, &index) != TCL_OK ||
            // -command is an option only where its value, a handle and a
            // script follow; elsewhere it is an unknown word, as it was.
            (index == OPT_COMMAND && i + 3 >= objc)) {
            Tcl_WrongNumArgs(interp, 1, objv, command != nullptr ? usage : plainUsage);
            return TCL_ERROR;
        }
        switch (static_cast<PostOption>(index)) {
        case OPT_DETACHED:
            detached = 1;
            break;
        case OPT_NOWAIT:
            noWait = 1;
            break;
        case OPT_COMMAND:
            command = objv[++i];
            commandWords += 2;
            break;
        }
    }
    // A detached job keeps no outcome, so nothing could collect it.
    int words = objc - commandWords;
    if (words < 3 || words > 5 || objc - i < 2 || (command != nullptr && detached)) {
        Tcl_WrongNumArgs(interp, 1, objv, command != nullptr ? usage : plainUsage);
        return TCL_ERROR;
    }
    Tcl_Obj *handle = objv[i];
    TpoolRecord *pool = Tpool_FindPool(interp, Tcl_GetString(handle));
    if (pool == nullptr) {
        return Tpool_NotFound(interp, handle);
    }
    TpoolUse use(pool);
    if (!noWait && Tpool_RefuseOwnInit(interp, pool, handle) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Size scriptLength = 0;
    const char *script = Tcl_GetStringFromObj(objv[i + 1], &scriptLength);

    int id = 0;
    TpoolShownWait shown;
    {
        MutexGuard guard(&pool->mutex);
        if (noWait) {
            if (!pool->tearDown &&
                pool->numWorkers + pool->startingWorkers < pool->maxWorkers &&
                Tpool_GrowForPost(interp, pool) != TCL_OK) {
                return TCL_ERROR;
            }
        } else {
            // Queue only once a worker is idle, starting one per pass while
            // below the maximum. Woken when a worker becomes idle, a start
            // ends, a worker exits, or teardown begins.
            while (pool->idleWorkers == 0 && !pool->tearDown) {
                if (pool->numWorkers + pool->startingWorkers < pool->maxWorkers) {
                    if (Tpool_GrowForPost(interp, pool) != TCL_OK) {
                        return TCL_ERROR;
                    }
                    if (pool->idleWorkers > 0 || pool->tearDown) {
                        break;
                    }
                }
                shown.Show("tpool::post", Tcl_GetString(handle));
                if (!Tpool_Sleep(pool, nullptr, interp)) {
                    return Tpool_GiveUp(interp);
                }
            }
        }
        if (pool->tearDown) {
            return Tpool_NotFound(interp, handle);
        }
        auto *job = reinterpret_cast<TpoolJob *>(Tcl_Alloc(sizeof(TpoolJob)));
        std::memset(job, 0, sizeof(*job));
        job->detached = detached;
        job->script = Thr_CopyString(script, scriptLength);
        job->scriptLength = scriptLength;
        if (!detached) {
            id = job->id = Tpool_NextJobId(pool);
            int isNew = 0;
            Tcl_SetHashValue(Tcl_CreateHashEntry(&pool->pendingJobs, Tpool_IdKey(id), &isNew), job);
        }
        if (command != nullptr) {
            job->callbackHome = Tpool_HoldCallbackHome(interp);
            job->callbackCommand = Thr_CopyString(Tcl_GetString(command));
        }
        Tpool_QueueJob(job, pool);
        Tcl_ConditionNotify(&pool->cond);
    }
    if (detached) {
        Tcl_ResetResult(interp);
    } else {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(id));
    }
    return TCL_OK;
}

// tpool::wait ?-timeout ms? tpoolId jobIdList ?listVar?
int
Tpool_WaitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // -timeout is the option only where its value, a handle and a list
    // follow; in a shorter call it is read as a handle, as it always was.
    bool timed = objc >= 5 && std::strcmp(Tcl_GetString(objv[1]), "-timeout") == 0;
    Tcl_WideInt timeoutMs = THR_NO_TIMEOUT;
    if (timed && objc <= 6 && Thr_GetTimeout(interp, objv[2], &timeoutMs) != TCL_OK) {
        return TCL_ERROR;
    }
    TpoolJobList jobs;
    if (jobs.Parse(interp, objc, objv, timed ? 3 : 1,
                   timed ? TPOOL_TIMED_WAIT_USAGE : TPOOL_JOBLIST_USAGE) != TCL_OK ||
        Tpool_RefuseOwnInit(interp, jobs.pool, jobs.handle) != TCL_OK) {
        return TCL_ERROR;
    }
    TpoolRecord *pool = jobs.pool;
    const Tcl_Size count = jobs.count;
    const int *ids = jobs.ids;
    Tcl_Obj *const *elements = jobs.elements;
    const Thr_Deadline deadline = Thr_DeadlineIn(timeoutMs);

    Tcl_Obj *done = Tcl_NewListObj(0, nullptr);
    Tcl_Obj *pending = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(pending);
    bool tornDown = false;
    bool startFailed = false;
    bool gaveUp = false;
    TpoolShownWait shown;
    {
        MutexGuard guard(&pool->mutex);
        // Wait until one job is complete, or none can complete any more
        // (ids never posted, collected or cancelled): waiting would never end.
        // Woken by every completion, cancel, worker exit and teardown, and
        // by the time limit.
        for (;;) {
            if (pool->tearDown) {
                tornDown = true;
                break;
            }
            bool anyDone = false;
            bool anyPending = false;
            for (Tcl_Size i = 0; i < count; i++) {
                anyDone = anyDone || Tpool_IsDone(pool, ids[i]);
                anyPending = anyPending || Tpool_IsPending(pool, ids[i]);
            }
            if (anyDone || !anyPending || Thr_DeadlinePassed(deadline)) {
                break;
            }
            // Jobs left queued behind a worker that ended inside a job
            // (thread::exit) have no worker to run them: start one, or the
            // wait would never end.
            if (pool->queueHead != nullptr && pool->numWorkers + pool->startingWorkers == 0) {
                if (Tpool_StartWorker(interp, pool) != 0) {
                    startFailed = true;
                    break;
                }
                continue;
            }
            shown.Show("tpool::wait", Tcl_GetString(jobs.handle), jobs.list);
            if (!Tpool_Sleep(pool, &deadline, interp)) {
                gaveUp = true;
                break;
            }
        }
        for (Tcl_Size i = 0; i < count && !tornDown && !startFailed && !gaveUp; i++) {
            if (Tpool_IsDone(pool, ids[i])) {
                Tcl_ListObjAppendElement(nullptr, done, elements[i]);
            } else if (Tpool_IsPending(pool, ids[i])) {
                Tcl_ListObjAppendElement(nullptr, pending, elements[i]);
            }
        }
    }
    if (tornDown || startFailed || gaveUp) {
        Tcl_DecrRefCount(pending);
        Tcl_DecrRefCount(done);
        if (gaveUp) {
            return Tpool_GiveUp(interp);
        }
        // A failed start left its error in the result.
        return startFailed ? TCL_ERROR : Tpool_NotFound(interp, jobs.handle);
    }
    Tcl_IncrRefCount(done);
    if (Tpool_SetListVar(interp, jobs.listVar, pending) != TCL_OK) {
        Tcl_DecrRefCount(done);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, done);
    Tcl_DecrRefCount(done);
    return TCL_OK;
}

// tpool::cancel tpoolId jobIdList ?listVar
int
Tpool_CancelObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    TpoolJobList jobs;
    if (jobs.Parse(interp, objc, objv) != TCL_OK) {
        return TCL_ERROR;
    }
    TpoolRecord *pool = jobs.pool;
    const Tcl_Size count = jobs.count;
    const int *ids = jobs.ids;
    Tcl_Obj *const *elements = jobs.elements;

    Tcl_Obj *cancelled = Tcl_NewListObj(0, nullptr);
    Tcl_Obj *notCancelled = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(cancelled);
    Tcl_IncrRefCount(notCancelled);
    {
        MutexGuard guard(&pool->mutex);
        for (Tcl_Size i = 0; i < count; i++) {
            TpoolJob *job = Tpool_FindQueuedJob(pool, ids[i]);
            if (job == nullptr) {
                Tcl_ListObjAppendElement(nullptr, notCancelled, elements[i]);
                continue;
            }
            Tpool_UnlinkJob(job, pool);
            if (!job->detached) {
                Tcl_DeleteHashEntry(Tcl_FindHashEntry(&pool->pendingJobs, Tpool_IdKey(job->id)));
            }
            Tpool_FreeJob(job);
            Tcl_ListObjAppendElement(nullptr, cancelled, elements[i]);
        }
        // A waiter for a cancelled job must not go on waiting for it.
        Tpool_WakeAll(pool);
    }
    int code = Tpool_SetListVar(interp, jobs.listVar, notCancelled);
    if (code == TCL_OK) {
        Tcl_SetObjResult(interp, cancelled);
    }
    Tcl_DecrRefCount(cancelled);
    return code;
}

// tpool::get tpoolId jobId ?result?
int
Tpool_GetObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId jobId ?result?");
        return TCL_ERROR;
    }
    int id = 0;
    if (Thr_GetInt(interp, objv[2], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    TpoolRecord *pool = Tpool_FindPool(interp, Tcl_GetString(objv[1]));
    if (pool == nullptr) {
        return Tpool_NotFound(interp, objv[1]);
    }
    TpoolUse use(pool);
    TpoolJob *job = nullptr;
    {
        MutexGuard guard(&pool->mutex);
        Tcl_HashEntry *entry = Tcl_FindHashEntry(&pool->doneJobs, Tpool_IdKey(id));
        if (entry != nullptr) {
            job = static_cast<TpoolJob *>(Tcl_GetHashValue(entry));
            Tcl_DeleteHashEntry(entry);
        }
    }
    if (job == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("no such job", -1));
        return TCL_ERROR;
    }
    int code = job->code;
    Tpool_MoveResult(interp, job);
    Tpool_FreeJob(job);
    if (objc == 3) {
        return code;
    }
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(result);
    Tcl_Obj *set = Tcl_ObjSetVar2(interp, objv[3], nullptr, result, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(result);
    if (set == nullptr) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
    return TCL_OK;
}

// Preserve or release under the registry lock; a release to zero tears the
// pool down after the lock is dropped.
int
Tpool_ChangeCount(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool preserve)
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId");
        return TCL_ERROR;
    }
    TpoolRecord *pool = nullptr;
    int count = 0;
    {
        MutexGuard guard(&tpoolListMutex);
        pool = Tpool_FindPoolLocked(interp, Tcl_GetString(objv[1]));
        if (pool == nullptr) {
            return Tpool_NotFound(interp, objv[1]);
        }
        count = preserve ? Tpool_Preserve(pool) : Tpool_Release(pool);
    }
    // The pool goes all the same; a cancel ends only the wait for its workers.
    if (!preserve && count == 0 && !Tpool_TearDown(pool, nullptr, interp)) {
        return Tpool_GiveUp(interp);
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(count));
    return TCL_OK;
}

// tpool::preserve tpoolId
int
Tpool_PreserveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return Tpool_ChangeCount(interp, objc, objv, true);
}

// tpool::release tpoolId
int
Tpool_ReleaseObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return Tpool_ChangeCount(interp, objc, objv, false);
}

void
Tpool_InfoPut(Tcl_Obj *dict, const char *key, int value)
{
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), Tcl_NewIntObj(value));
}

// tpool::info tpoolId
int
Tpool_InfoObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId");
        return TCL_ERROR;
    }
    TpoolRecord *pool = Tpool_FindPool(interp, Tcl_GetString(objv[1]));
    if (pool == nullptr) {
        return Tpool_NotFound(interp, objv[1]);
    }
    TpoolUse use(pool);
    Tcl_Obj *dict = Tcl_NewDictObj();
    {
        MutexGuard guard(&pool->mutex);
        if (pool->tearDown) {
            return Tpool_NotFound(interp, objv[1]);
        }
        int queued = 0;
        for (TpoolJob *job = pool->queueHead; job != nullptr; job = job->nextPtr) {
            queued++;
        }
        Tpool_InfoPut(dict, "workers", pool->numWorkers);
        Tpool_InfoPut(dict, "idle", pool->idleWorkers);
        Tpool_InfoPut(dict, "queued", queued);
        Tpool_InfoPut(dict, "running", pool->numWorkers - pool->idleWorkers);
        Tpool_InfoPut(dict, "done", static_cast<int>(pool->doneJobs.numEntries));
        Tpool_InfoPut(dict, "minworkers", pool->minWorkers);
        Tpool_InfoPut(dict, "maxworkers", pool->maxWorkers);
    }
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

// Created in this order.
constexpr Thr_CommandRow tpoolCommands[] = {
    {"tpool::create", Tpool_CreateObjCmd},   {"tpool::names", Tpool_NamesObjCmd},
    {"tpool::post", Tpool_PostObjCmd},       {"tpool::wait", Tpool_WaitObjCmd},
    {"tpool::cancel", Tpool_CancelObjCmd},   {"tpool::get", Tpool_GetObjCmd},
    {"tpool::preserve", Tpool_PreserveObjCmd}, {"tpool::release", Tpool_ReleaseObjCmd},
    {"tpool::info", Tpool_InfoObjCmd},
};

} // namespace

extern "C" THREADPKG_API int
Tpool_Init(Tcl_Interp *interp)
{
    if (Thr_CreateCommands(interp, tpoolCommands) != TCL_OK) {
        return TCL_ERROR;
    }
    Thr_RunOnce(&tpoolExitHandlerOnce, [] {
        Tcl_CreateExitHandler(Tpool_AppExit, nullptr);
        Thr_SetPoolInfo(Tpool_PoolOfWorker);
    });
    return TCL_OK;
}
