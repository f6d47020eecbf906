// What a thread of the package waits for, seen and ended from other threads:
// the per-thread wait record (the innermost wait's words and start, and how a
// cancel wakes it), and the graph of waits for locks and sends through which a
// wait that would close a cycle is refused. Locks, outermost first: the wait
// graph's lock, taken only by a wait about to block, then (inside it) a lock's
// own guard, read for its holders; a record's lock, taken after registryLock
// and before the mutex its wait sleeps with.
#ifndef THREAD_COMMON_WAIT_H
#define THREAD_COMMON_WAIT_H

#include <tcl.h>

#include <atomic>

#include "common/lock.h"

// One wait of the owning thread, on its stack while it waits; waits nest
// (a wait that serves the thread's event loop may run a script that waits).
struct Thr_WaitFrame {
    char *words;         // the wait as a Tcl list: "mutex mid3"; owner's Tcl_Alloc copy
    Tcl_WideInt sinceUs; // when it began
    // What a cancel wakes: a condition waited on with wakeMutex (the mutex is
    // taken to notify it, unless the canceller holds it already), an atomic
    // word bumped and notified, or, with wakeAlert, the thread's notifier (a
    // wait that serves its event loop).
    Thr_Mutex *wakeMutex;
    Tcl_Condition *wakeCond;
    std::atomic<unsigned> *wakeWord;
    int wakeAlert;
    // wakeMutex is a process-wide lock ordered before the record's lock
    // (registryLock): a waker takes it first, never inside the record's.
    int wakeMutexOuter;
    Thr_WaitFrame *outer;
};

// Which other thread a lock's holders are. Writes at most max thread ids and
// returns how many it wrote; called under the wait graph's lock, so it may
// take the lock's guard and nothing else.
using Thr_HoldersProc = int(const void *object, Tcl_ThreadId *holders, int max);

// One per thread, made on its first wait or first look; reached by other
// threads through their registry record, which lives at least as long.
struct Thr_WaitRecord {
    Tcl_ThreadId thread; // the owner; set when made
    // Guards innermost and the frames it leads to; a spin lock, as Tcl
    // frees the record with the thread's data and would leave a mutex.
    Thr_SpinLock lock;
    Thr_WaitFrame *innermost GUARDED_BY(lock); // null: not waiting
    // Counted up by Thr_InterruptWait and cleared by the owner
    // (Thr_WaitCheck): a cancel, exit or deletion asks the wait to look
    // whether it must end. Each is made after the asynchronous handler it
    // goes with was marked; one left after that handler ran is cleared as
    // the next wait begins.
    std::atomic<int> interrupt;
    // The wait's edges in the graph, while it is entered (under the graph's
    // lock): a lock (object, holders) or a thread whose send it waits for.
    // sendTarget is cleared without the graph lock by whoever answers the
    // send, so an answered wait no longer counts.
    const void *lockObject;
    Thr_HoldersProc *holders;
    std::atomic<Tcl_ThreadId> sendTarget;
    int entered; // in the graph's table; owner, under the graph's lock
};

// The calling thread's record, made zero-filled on first use and freed by Tcl
// when the thread ends.
Thr_WaitRecord *Thr_OwnWaitRecord();

// Opens a wait of the calling thread: words (copied) are what thread::info
// shows, wake what a cancel wakes. Called before the caller takes the mutex
// it sleeps with; Thr_WaitEnd after it let that mutex go. A frame on the
// caller's stack.
void Thr_WaitBegin(Thr_WaitRecord *record, Thr_WaitFrame *frame, const char *words,
                   Thr_Mutex *wakeMutex, Tcl_Condition *wakeCond,
                   std::atomic<unsigned> *wakeWord = nullptr, int wakeAlert = 0,
                   int wakeMutexOuter = 0);
void Thr_WaitEnd(Thr_WaitRecord *record, Thr_WaitFrame *frame);

// Whether an interrupt is pending; a sleeping wait tests it each time it
// wakes, under the mutex it sleeps with.
inline bool
Thr_WaitInterrupted(const Thr_WaitRecord *record)
{
    return record->interrupt.load(std::memory_order_seq_cst) != 0;
}

// In another thread: asks record's innermost wait to look whether it must
// end, and wakes it. held is a mutex the caller holds already (registryLock
// for a send wait), so it is not taken again; may be null.
void Thr_InterruptWait(Thr_WaitRecord *record, Thr_Mutex *held);

// In the owner, once its wait let go what it waited with and took nothing:
// takes the interrupt, runs the thread's pending asynchronous handlers (a
// thread::cancel's), and answers TCL_ERROR with Tcl's cancel error, the
// unwinding of thread::exit or "interpreter deleted" in interp when the wait
// must end; TCL_OK when it may wait again.
int Thr_WaitCheck(Tcl_Interp *interp, Thr_WaitRecord *record);

// The innermost wait of record as a list (empty when none) and its start;
// from any thread that keeps the record alive.
Tcl_Obj *Thr_WaitWords(Thr_WaitRecord *record, Tcl_WideInt *sinceUs);

// ---- The graph of waits ----

// Enters the calling thread's coming wait in the graph and looks whether it
// closes a cycle of threads each waiting for a lock another holds or for a
// send another serves: a lock wait names its object and holders, a send
// wait its target (lockObject null). 1: entered. 0: refused, nothing
// entered, and *blocker is the thread it would have waited for.
int Thr_WaitGraphEnter(Thr_WaitRecord *self, const void *lockObject, Thr_HoldersProc *holders,
                       Tcl_ThreadId target, Tcl_ThreadId *blocker);
void Thr_WaitGraphLeave(Thr_WaitRecord *self);

// "deadlock: thread "<tid>" is waiting for this thread", the send check's
// form, naming the thread a refused wait would have waited for.
void Thr_DeadlockError(Tcl_Interp *interp, Tcl_ThreadId blocker);

// ---- What thread::info shows of other subsystems ----

// Set once by the subsystem that knows, at its first set-up: the mutex
// handles a thread holds (a list), and the pool it works for (null when
// none). Called with no lock held.
// safeOnly: what a safe interpreter may see (what sandboxes created).
using Thr_InfoProc = Tcl_Obj *(Tcl_ThreadId thread, int safeOnly);
void Thr_SetLocksInfo(Thr_InfoProc *proc);
void Thr_SetPoolInfo(Thr_InfoProc *proc);
// What the procedure set answers; an empty list (locks) or null (pool) when
// none is set.
Tcl_Obj *Thr_InfoLocks(Tcl_ThreadId thread, int safeOnly);
Tcl_Obj *Thr_InfoPool(Tcl_ThreadId thread, int safeOnly);

#endif // THREAD_COMMON_WAIT_H
