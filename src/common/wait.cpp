// The per-thread wait record and the graph of waits for locks and sends.
// Locks, outermost first: waitGraphLock (a wait about to block, looking for a
// cycle), inside it the guard a holders procedure takes; a record's lock
// (taken after registryLock by thread::cancel), inside it the mutex the wait
// sleeps with, to notify its condition. A thread that waits takes the graph
// lock and its record's lock only with no other lock held, or registryLock.
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/wait.h"

namespace {

Tcl_ThreadDataKey waitRecordKey;

// The graph: the threads whose waits are entered, by thread id. Only waits
// about to block touch it, so an uncontended lock never takes this lock.
Thr_Mutex waitGraphLock;
Tcl_HashTable waitGraph GUARDED_BY(waitGraphLock);
bool waitGraphMade GUARDED_BY(waitGraphLock) = false;

// How far a look for a cycle goes: threads visited, and holders read of one
// lock (a read-write mutex's readers beyond these are not followed).
constexpr int THR_GRAPH_MAX_VISITS = 512;
constexpr int THR_GRAPH_MAX_HOLDERS = 32;

std::atomic<Thr_InfoProc *> locksInfo{nullptr};
std::atomic<Thr_InfoProc *> poolInfo{nullptr};

// The threads the entered wait of thread waits for, or none.
int
Thr_GraphEdges(Tcl_ThreadId thread, Tcl_ThreadId *out, int max) REQUIRES(waitGraphLock)
{
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&waitGraph, reinterpret_cast<const char *>(thread));
    if (entry == nullptr) {
        return 0;
    }
    auto *record = static_cast<Thr_WaitRecord *>(Tcl_GetHashValue(entry));
    if (record->lockObject != nullptr) {
        return record->holders(record->lockObject, out, max);
    }
    Tcl_ThreadId target = record->sendTarget.load(std::memory_order_acquire);
    if (target == nullptr) {
        return 0;
    }
    out[0] = target;
    return 1;
}

// Whether self can be reached from start, following the entered waits.
bool
Thr_GraphReaches(Tcl_ThreadId start, Tcl_ThreadId self) REQUIRES(waitGraphLock)
{
    Tcl_ThreadId visited[THR_GRAPH_MAX_VISITS];
    int count = 0;
    Tcl_ThreadId stack[THR_GRAPH_MAX_VISITS];
    int depth = 0;
    stack[depth++] = start;
    while (depth > 0) {
        Tcl_ThreadId thread = stack[--depth];
        if (thread == self) {
            return true;
        }
        bool seen = false;
        for (int i = 0; i < count && !seen; i++) {
            seen = visited[i] == thread;
        }
        if (seen || count == THR_GRAPH_MAX_VISITS) {
            continue;
        }
        visited[count++] = thread;
        Tcl_ThreadId next[THR_GRAPH_MAX_HOLDERS];
        int n = Thr_GraphEdges(thread, next, THR_GRAPH_MAX_HOLDERS);
        for (int i = 0; i < n && depth < THR_GRAPH_MAX_VISITS; i++) {
            stack[depth++] = next[i];
        }
    }
    return false;
}

} // namespace

// Sets the interrupt and wakes the innermost frame, with outer (or held)
// the process-wide mutex its waiter sleeps with, if any, held already.
void Thr_WakeFrame(Thr_WaitRecord *record, Thr_Mutex *held, Thr_Mutex *outer);

Thr_WaitRecord *
Thr_OwnWaitRecord()
{
    auto *record =
        static_cast<Thr_WaitRecord *>(Tcl_GetThreadData(&waitRecordKey, sizeof(Thr_WaitRecord)));
    if (record->thread == nullptr) {
        record->thread = Tcl_GetCurrentThread();
    }
    return record;
}

void
Thr_WaitBegin(Thr_WaitRecord *record, Thr_WaitFrame *frame, const char *words,
              Thr_Mutex *wakeMutex, Tcl_Condition *wakeCond, std::atomic<unsigned> *wakeWord,
              int wakeAlert, int wakeMutexOuter)
{
    frame->wakeMutexOuter = wakeMutexOuter;
    frame->words = Thr_CopyString(words);
    frame->sinceUs = Thr_NowUs();
    frame->wakeMutex = wakeMutex;
    frame->wakeCond = wakeCond;
    frame->wakeWord = wakeWord;
    frame->wakeAlert = wakeAlert;
    {
        SpinGuard guard(&record->lock);
        frame->outer = record->innermost;
        record->innermost = frame;
    }
    // An interrupt left from a cancel whose handler has run already (one
    // that found the thread idle, say) would only make this wait look in
    // vain, or a condition wait return early: it goes, unless a new one
    // came meanwhile. A live one has its handler marked before the
    // interrupt is set, so it shows as ready here.
    int left = record->interrupt.load(std::memory_order_seq_cst);
    if (left != 0 && !Tcl_AsyncReady()) {
        (void)record->interrupt.compare_exchange_strong(left, 0, std::memory_order_seq_cst);
    }
}

void
Thr_WaitEnd(Thr_WaitRecord *record, Thr_WaitFrame *frame)
{
    {
        SpinGuard guard(&record->lock);
        record->innermost = frame->outer;
    }
    Thr_FreeText(frame->words);
    frame->words = nullptr;
}

// The outer wake mutex is taken only when the frame needs it, a choice made
// at run time, which the lock analysis cannot follow.
void
Thr_InterruptWait(Thr_WaitRecord *record, Thr_Mutex *held) NO_THREAD_SAFETY_ANALYSIS
{
    // A process-wide wake mutex comes before the record's lock: taken
    // first, once the frame is seen to need it. The frame may change
    // meanwhile; the one found under the lock then is the one woken.
    Thr_Mutex *outer = nullptr;
    {
        SpinGuard guard(&record->lock);
        // Set at once: a frame opened after this look sees it before it
        // sleeps, as its waiter tests it after opening the frame. Counted,
        // so that a waiter clearing a stale one never clears this one.
        record->interrupt.fetch_add(1, std::memory_order_seq_cst);
        Thr_WaitFrame *frame = record->innermost;
        if (frame != nullptr && frame->wakeCond != nullptr && frame->wakeMutexOuter &&
            frame->wakeMutex != held) {
            outer = frame->wakeMutex;
        }
    }
    if (outer != nullptr) {
        outer->Lock();
    }
    Thr_WakeFrame(record, held, outer);
    if (outer != nullptr) {
        outer->Unlock();
    }
}

// The wake mutex is taken only when no caller holds it: a choice made at
// run time, which the lock analysis cannot follow.
void
Thr_WakeFrame(Thr_WaitRecord *record, Thr_Mutex *held, Thr_Mutex *outer)
    NO_THREAD_SAFETY_ANALYSIS
{
    SpinGuard guard(&record->lock);
    // Stored (by the caller, and again here) before the wake, and read by
    // the waiter after it published its frame: either the waiter sees it
    // before it sleeps or the wake finds it asleep. Sequentially consistent
    // for the word waits, which compare the word read before this flag.
    record->interrupt.fetch_add(1, std::memory_order_seq_cst);
    Thr_WaitFrame *frame = record->innermost;
    if (frame == nullptr) {
        return;
    }
    if (frame->wakeCond != nullptr) {
        // A process-wide mutex not held (a frame opened since the look
        // above) is never taken inside the record's lock: that frame's
        // waiter tests the interrupt, set above, before it sleeps.
        bool alreadyHeld = frame->wakeMutex == held || frame->wakeMutex == outer;
        bool take = !alreadyHeld && !frame->wakeMutexOuter;
        if (take) {
            frame->wakeMutex->Lock();
        }
        if (take || alreadyHeld) {
            Tcl_ConditionNotify(frame->wakeCond);
        }
        if (take) {
            frame->wakeMutex->Unlock();
        }
    }
    if (frame->wakeWord != nullptr) {
        frame->wakeWord->fetch_add(1, std::memory_order_seq_cst);
        frame->wakeWord->notify_all();
    }
    if (frame->wakeAlert) {
        Thr_WakeThread(record->thread);
    }
}

int
Thr_WaitCheck(Tcl_Interp *interp, Thr_WaitRecord *record)
{
    record->interrupt.store(0, std::memory_order_seq_cst);
    // The cancel handler cancels the script there, as it would at the next
    // command; other handlers that fail end the wait with their error.
    if (Tcl_AsyncReady()) {
        int code = Tcl_AsyncInvoke(interp, TCL_OK);
        if (code == TCL_ERROR) {
            return TCL_ERROR;
        }
    }
    if (Thr_Exiting()) {
        return Thr_Unwound(interp);
    }
    if (Tcl_InterpDeleted(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("interpreter deleted", -1));
        return TCL_ERROR;
    }
    if (Tcl_Canceled(interp, TCL_LEAVE_ERR_MSG) == TCL_ERROR) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

Tcl_Obj *
Thr_WaitWords(Thr_WaitRecord *record, Tcl_WideInt *sinceUs)
{
    SpinGuard guard(&record->lock);
    Thr_WaitFrame *frame = record->innermost;
    if (frame == nullptr) {
        *sinceUs = 0;
        return Tcl_NewObj();
    }
    *sinceUs = frame->sinceUs;
    return Tcl_NewStringObj(frame->words, -1);
}

int
Thr_WaitGraphEnter(Thr_WaitRecord *self, const void *lockObject, Thr_HoldersProc *holders,
                   Tcl_ThreadId target, Tcl_ThreadId *blocker)
{
    MutexGuard guard(&waitGraphLock);
    if (!waitGraphMade) {
        Tcl_InitHashTable(&waitGraph, TCL_ONE_WORD_KEYS);
        waitGraphMade = true;
    }
    Tcl_ThreadId first[THR_GRAPH_MAX_HOLDERS];
    int n = 0;
    if (lockObject != nullptr) {
        n = holders(lockObject, first, THR_GRAPH_MAX_HOLDERS);
    } else if (target != nullptr) {
        first[0] = target;
        n = 1;
    }
    for (int i = 0; i < n; i++) {
        if (Thr_GraphReaches(first[i], self->thread)) {
            *blocker = first[i];
            return 0;
        }
    }
    // Entered under the same hold as the look, so that of two waits that
    // close a cycle together the later one sees the earlier.
    self->lockObject = lockObject;
    self->holders = holders;
    self->sendTarget.store(lockObject == nullptr ? target : nullptr, std::memory_order_release);
    int isNew = 0;
    Tcl_HashEntry *entry =
        Tcl_CreateHashEntry(&waitGraph, reinterpret_cast<const char *>(self->thread), &isNew);
    Tcl_SetHashValue(entry, self);
    self->entered = 1;
    return 1;
}

void
Thr_WaitGraphLeave(Thr_WaitRecord *self)
{
    MutexGuard guard(&waitGraphLock);
    if (!self->entered) {
        return;
    }
    Tcl_HashEntry *entry =
        Tcl_FindHashEntry(&waitGraph, reinterpret_cast<const char *>(self->thread));
    if (entry != nullptr) {
        Tcl_DeleteHashEntry(entry);
    }
    self->lockObject = nullptr;
    self->holders = nullptr;
    self->sendTarget.store(nullptr, std::memory_order_relaxed);
    self->entered = 0;
}

void
Thr_DeadlockError(Tcl_Interp *interp, Tcl_ThreadId blocker)
{
    char handle[32];
    std::snprintf(handle, sizeof(handle), "tid%p", static_cast<void *>(blocker));
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "deadlock: thread \"", handle, "\" is waiting for this thread",
                     nullptr);
}

void
Thr_SetLocksInfo(Thr_InfoProc *proc)
{
    locksInfo.store(proc, std::memory_order_release);
}

void
Thr_SetPoolInfo(Thr_InfoProc *proc)
{
    poolInfo.store(proc, std::memory_order_release);
}

Tcl_Obj *
Thr_InfoLocks(Tcl_ThreadId thread, int safeOnly)
{
    Thr_InfoProc *proc = locksInfo.load(std::memory_order_acquire);
    return proc != nullptr ? proc(thread, safeOnly) : Tcl_NewObj();
}

Tcl_Obj *
Thr_InfoPool(Tcl_ThreadId thread, int safeOnly)
{
    Thr_InfoProc *proc = poolInfo.load(std::memory_order_acquire);
    return proc != nullptr ? proc(thread, safeOnly) : nullptr;
}
