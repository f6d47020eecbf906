// Private interface of the pool subsystem: the pool and job records, the
// registry of pools, the job queue, the sleep-and-wake mechanism through
// which threads wait for a pool while serving their own event loop, the
// worker start-up, the completion callbacks of posted jobs, and the
// unwinding of running jobs at process exit. Locks, outermost first:
// tpoolListMutex, a pool's mutex, tpoolStartMutex;
// tpoolCallbackMutex inside a pool's mutex or alone, never with
// tpoolStartMutex. No lock is ever held while a script runs.
#ifndef THREAD_TPOOL_INT_H
#define THREAD_TPOOL_INT_H

#include <tcl.h>

#include <atomic>
#include <cstdint>

#include "common/common.h"
#include "common/wait.h"
#include "common/lock.h"
#include "threadpkg.h"

// Handle texts ("tpool%p") are built in buffers of this size.
constexpr int TPOOL_HANDLE_SIZE = 40;

// The number in the handle of the first pool. Not an address: an address is
// reused once a pool is freed, and a stale handle would then name a later
// pool. Large enough that small numbers never name a pool.
constexpr uintptr_t TPOOL_FIRST_HANDLE_ID = 0x10000;

// Defaults and limits of tpool::create.
constexpr int TPOOL_DEFAULT_MAX_WORKERS = 4;

// Longest that the process exit waits for the workers of the pools it tears
// down, once their jobs are told to unwind. Tcl's `after ms` looks for a
// cancellation every half second, so an unwound job in it ends within this;
// a job stuck where no cancellation reaches (a blocking C call) is left to
// the end of the process, as a plain thread is.
constexpr int TPOOL_EXIT_WAIT_MS = 750;

struct TpoolRecord;
struct TpoolServing;  // a worker serving a pool's queue (tpool_worker.cpp)

extern Thr_Mutex tpoolListMutex;      // the registry, refCount of every pool
extern Thr_Mutex tpoolStartMutex;     // start-up reports of new workers
extern Thr_Mutex tpoolCallbackMutex;  // interp and refCount of every TpoolCallbackHome

// Where the completion callbacks of one interpreter go: one per interpreter
// that has posted with -command, kept as its assoc data. Workers reach the
// posting thread through it; only that thread runs the callbacks.
struct TpoolCallbackHome {
    Tcl_ThreadId threadId;  // the posting thread; constant
    // The posting interpreter; null once it is deleted or its thread ends,
    // after which no callback is queued or run. Written by the owner only.
    Tcl_Interp *interp GUARDED_BY(tpoolCallbackMutex);
    // The interpreter's link while it has one, each job posted with a
    // callback, and each callback on its way; the last one frees the home.
    int refCount GUARDED_BY(tpoolCallbackMutex);
    TpoolCallbackHome *nextHome;  // the thread's list of homes (owner only)
    TpoolCallbackHome *prevHome;
};

// One posted script. A job is in exactly one place: the queue, a worker (it
// is running), the pool's doneJobs, or freed. Non-detached jobs are also in
// the pool's pendingJobs from post until they complete or are cancelled.
struct TpoolJob {
    int detached;          // posted with -detached: no id, outcome not kept
    int id;                // 0 for a detached job
    char *script;          // owned; freed by the worker right after running it
    Tcl_Size scriptLength;
    int code;              // completion code once run
    char *resultText;      // null until run; then owned text or emptyResultMarker
    char *errorCodeText;   // after TCL_ERROR: owned copy of errorCode, or null
    char *errorInfoText;   // after TCL_ERROR: owned copy of errorInfo, or null
    TpoolRecord *pool;     // only in a worker's start-up block
    // Posted with -command: the callback's home (one reference) and the
    // command (owned). Moved to the callback once the outcome is stored.
    TpoolCallbackHome *callbackHome;
    char *callbackCommand;
    TpoolJob *prevPtr;     // queue link towards the older job
    TpoolJob *nextPtr;     // queue link towards the newer job
    // A queued detached job is also in the pool's list of queued detached
    // jobs, so that id 0 finds the newest of them without a walk.
    TpoolJob *olderDetached;
    TpoolJob *newerDetached;
};

// One wait of one thread on one pool. It lives on the waiting thread's stack
// for the duration of the wait, so nested waits (a script served while the
// thread waits may wait again, on any pool) each have their own entry and a
// thread is never linked twice into one list.
struct TpoolSleeper {
    Tcl_ThreadId threadId;
    TpoolRecord *pool;
    std::atomic<int> woken;  // set by the waker after unlinking; read unlocked
    TpoolSleeper *prevPtr;   // pool list links, guarded by pool->mutex
    TpoolSleeper *nextPtr;
    TpoolSleeper *outerPtr;  // the thread's enclosing wait, if any (thread-local)
};

struct TpoolRecord {
    Thr_Mutex mutex;
    Tcl_Condition cond;            // idle workers wait here, with mutex

    // Holders of the record: the registry (from creation until teardown is
    // done), every command that has found the pool, and every worker. The
    // one that drops the last hold frees the record, so no thread can see it
    // freed while it still uses it. Only raised from a value above 0.
    std::atomic<int> useCount;

    int refCount GUARDED_BY(tpoolListMutex);
    TpoolRecord *nextPtr GUARDED_BY(tpoolListMutex);  // towards older pools
    TpoolRecord *prevPtr GUARDED_BY(tpoolListMutex);  // towards newer pools

    // Settings: written before any worker or other thread can reach the
    // pool, then read-only.
    uintptr_t handleId;  // the number in the handle, never given to another pool
    int idleTime;
    int minWorkers;
    int maxWorkers;
    char *initScript;
    char *exitScript;
    int safe;          // created from a safe interpreter: safe workers, and
                       // the only pools safe interpreters can reach

    int lastJobId GUARDED_BY(mutex);
    int tearDown GUARDED_BY(mutex);
    int numWorkers GUARDED_BY(mutex);       // started and serving the queue
    int idleWorkers GUARDED_BY(mutex);      // of those, waiting for a job
    int startingWorkers GUARDED_BY(mutex);  // being started, not yet counted
    int exitingWorkers GUARDED_BY(mutex);   // left the queue, exit script running
    Tcl_HashTable doneJobs GUARDED_BY(mutex);     // id -> completed TpoolJob
    Tcl_HashTable pendingJobs GUARDED_BY(mutex);  // id -> queued or running TpoolJob
    TpoolJob *queueHead GUARDED_BY(mutex);  // next job a worker takes
    TpoolJob *queueTail GUARDED_BY(mutex);
    TpoolJob *detachedHead GUARDED_BY(mutex);  // oldest queued detached job
    TpoolJob *detachedTail GUARDED_BY(mutex);  // newest queued detached job
    TpoolSleeper *sleepersHead GUARDED_BY(mutex);
    TpoolSleeper *sleepersTail GUARDED_BY(mutex);
    TpoolServing *serving GUARDED_BY(mutex);  // workers serving the queue
    // The process exit tears the pool down and unwinds its running jobs:
    // their callbacks are dropped, as for jobs that never ran.
    int exitUnwind GUARDED_BY(mutex);
};

// Registry. Tpool_FindPool takes a hold on the pool it returns, which the
// caller gives back with Tpool_Unuse (TpoolUse does so at scope end). Both
// find the pool as interp sees the registry: to a safe interpreter only the
// pools created by safe interpreters are there. A null interp (C callers)
// sees every pool.
TpoolRecord *Tpool_FindPoolLocked(Tcl_Interp *interp, const char *handle)
    REQUIRES(tpoolListMutex);
TpoolRecord *Tpool_FindPool(Tcl_Interp *interp, const char *handle) EXCLUDES(tpoolListMutex);
void Tpool_Register(TpoolRecord *pool) EXCLUDES(tpoolListMutex);
TpoolRecord *Tpool_RegistryHead() REQUIRES(tpoolListMutex);  // newest pool
void Tpool_FormatHandle(TpoolRecord *pool, char *buffer);
void Tpool_Use(TpoolRecord *pool);
void Tpool_Unuse(TpoolRecord *pool) EXCLUDES(tpoolListMutex);

// Holds a found pool for the rest of the scope.
class TpoolUse {
  public:
    explicit TpoolUse(TpoolRecord *pool) : pool_(pool) {}
    ~TpoolUse() { Tpool_Unuse(pool_); }
    TpoolUse(const TpoolUse &) = delete;
    TpoolUse &operator=(const TpoolUse &) = delete;

  private:
    TpoolRecord *pool_;
};

// A zero-filled pool with the given settings (scripts copied), holding the
// creator's hold; not yet registered.
TpoolRecord *Tpool_NewPool(int minWorkers, int maxWorkers, int idleTime, const char *initScript,
                           const char *exitScript, int safe);

// Reference counts. Tpool_Release answers the remaining count, or 0 when it
// unlinked the pool from the registry; the caller must then, after dropping
// tpoolListMutex, call Tpool_TearDown, which takes over the registry's hold.
int Tpool_Preserve(TpoolRecord *pool) REQUIRES(tpoolListMutex);
int Tpool_Release(TpoolRecord *pool) REQUIRES(tpoolListMutex);
// Waits for the workers to end, without a limit unless a deadline is given.
// With interp (tpool::release), a cancel of the waiting script ends the wait
// (false, its error in interp); the pool is torn down all the same.
bool Tpool_TearDown(TpoolRecord *pool, const Thr_Deadline *deadline = nullptr,
                    Tcl_Interp *interp = nullptr) EXCLUDES(tpoolListMutex);

// The handle of the pool that thread works for, or null: for thread::info.
// Takes tpoolListMutex, then each pool's mutex.
Tcl_Obj *Tpool_PoolOfWorker(Tcl_ThreadId thread, int safeOnly) EXCLUDES(tpoolListMutex);

// Shows a wait of the calling thread in thread::info from its first sleep
// to the end of the scope; nothing is made for a command that never sleeps.
class TpoolShownWait {
  public:
    TpoolShownWait() = default;
    ~TpoolShownWait()
    {
        if (record_ != nullptr) {
            Thr_WaitEnd(record_, &frame_);
        }
    }
    TpoolShownWait(const TpoolShownWait &) = delete;
    TpoolShownWait &operator=(const TpoolShownWait &) = delete;

    // words: the command, the pool's handle and, for tpool::wait, the ids.
    void Show(const char *command, const char *handle, Tcl_Obj *ids = nullptr)
    {
        if (record_ != nullptr) {
            return;
        }
        Tcl_DString words;
        Tcl_DStringInit(&words);
        Tcl_DStringAppendElement(&words, command);
        Tcl_DStringAppendElement(&words, handle);
        if (ids != nullptr) {
            Tcl_DStringAppendElement(&words, Tcl_GetString(ids));
        }
        record_ = Thr_OwnWaitRecord();
        // A cancel reaches the sleep through Tcl's asynchronous handler,
        // which the sleep's event loop runs.
        Thr_WaitBegin(record_, &frame_, Tcl_DStringValue(&words), nullptr, nullptr);
        Tcl_DStringFree(&words);
    }

  private:
    Thr_WaitRecord *record_ = nullptr;
    Thr_WaitFrame frame_{};
};

// Queue.
void Tpool_QueueJob(TpoolJob *job, TpoolRecord *pool) REQUIRES(pool->mutex);
TpoolJob *Tpool_TakeJob(TpoolRecord *pool) REQUIRES(pool->mutex);
void Tpool_UnlinkJob(TpoolJob *job, TpoolRecord *pool) REQUIRES(pool->mutex);
// The queued job that tpool::cancel removes for id: the one posted with it,
// or for 0 the newest queued detached job; null when there is none queued
// (never posted, running, done, gone). Constant time, however long the queue.
TpoolJob *Tpool_FindQueuedJob(TpoolRecord *pool, int id) REQUIRES(pool->mutex);
void Tpool_FreeJob(TpoolJob *job);
// Frees the stored outcome texts of a job, keeping the record.
void Tpool_ClearOutcome(TpoolJob *job);

// Sleep and wake-up. Tpool_Sleep links a sleeper for the calling thread,
// releases the pool's mutex, serves the thread's event loop until a wake-up
// for that sleeper arrives and takes the mutex again; the caller then
// re-examines what it waits for. With a limited deadline it also returns
// once that has passed, woken or not. It returns false when a script served
// meanwhile ran thread::exit, or when the script of interp (if given) is
// cancelled, with the cancellation's message left in interp: the caller
// gives up its wait (Tpool_GiveUp). Tpool_WakeAll wakes every
// sleeper of the pool; it is called on every change a sleeper may wait for.
bool Tpool_Sleep(TpoolRecord *pool, const Thr_Deadline *deadline = nullptr,
                 Tcl_Interp *interp = nullptr) REQUIRES(pool->mutex);
void Tpool_WakeAll(TpoolRecord *pool) REQUIRES(pool->mutex);
// The error of a command whose Tpool_Sleep gave up.
int Tpool_GiveUp(Tcl_Interp *interp);

// Scripts and outcomes.
int Tpool_RunScript(Tcl_Interp *interp, const char *script, Tcl_Size length, TpoolJob *job);
void Tpool_MoveResult(Tcl_Interp *interp, TpoolJob *job);

// Workers. Tpool_StartWorker reserves a start, releases the pool's mutex
// while the worker starts (its init script may use any pool) and takes it
// again; 0 = a worker was counted, 1 = failed with the error in interp,
// TPOOL_START_REFUSED = not started, a sandbox's pool at the limit on the
// threads of sandboxes (its message in interp).
constexpr int TPOOL_START_REFUSED = 2;
int Tpool_StartWorker(Tcl_Interp *interp, TpoolRecord *pool) REQUIRES(pool->mutex);
// At process exit: asks every worker serving the pool, but the calling
// thread, to unwind the job it runs, as thread::cancel -unwind does.
void Tpool_UnwindJobs(TpoolRecord *pool) REQUIRES(pool->mutex);

// What the calling thread is doing for the pool subsystem: its innermost
// wait, and, in a worker, its pool, phase and current job. Thread-local
// (Tcl thread data, zero-filled on first use).
enum TpoolPhase { TPOOL_NO_WORKER, TPOOL_STARTING, TPOOL_SERVING, TPOOL_EXITING };
struct TpoolStartBlock;
struct TpoolThreadState {
    TpoolSleeper *sleepers;       // innermost wait in progress, or null
    int sleeperHandlerSet;        // Tpool_FreeSleepers registered for this thread
    TpoolRecord *workerPool;      // set while the thread is a worker
    int workerPhase;              // a TpoolPhase
    TpoolJob *workerJob;          // the job being run, or null
    TpoolStartBlock *startBlock;  // while starting: where to report
    TpoolCallbackHome *callbackHomes;  // of this thread's interpreters
    int callbackHandlerSet;       // Tpool_EndCallbacks registered for this thread
};
TpoolThreadState *Tpool_ThreadState();

// Completion callbacks (tpool_callbacks.cpp). Tpool_HoldCallbackHome, in the
// posting thread: the home of interp, made on first use, with a reference
// for a new job. Tpool_QueueCallback, once the job's outcome is stored:
// sends the callback to the posting thread, or drops it when that
// interpreter or thread is gone. Tpool_DropCallback: the job goes without
// finishing (cancelled, dropped at teardown, its worker ended inside it).
TpoolCallbackHome *Tpool_HoldCallbackHome(Tcl_Interp *interp) EXCLUDES(tpoolCallbackMutex);
void Tpool_QueueCallback(TpoolJob *job) EXCLUDES(tpoolCallbackMutex);
void Tpool_DropCallback(TpoolJob *job) EXCLUDES(tpoolCallbackMutex);

// The process exit handler.
void Tpool_AppExit(ClientData clientData);

#endif // THREAD_TPOOL_INT_H
