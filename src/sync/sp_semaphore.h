// Counting semaphores: a count of free units and a queue of waiting threads,
// served first come, first served. One lock, the record's guard, held only
// for a few steps and across the waits on a waiter's own condition; nothing
// else is taken inside it but Tcl's own leaf locks. A cancel takes a
// waiter's wait record lock, then the guard, to wake it.
#ifndef THREAD_SYNC_SP_SEMAPHORE_H
#define THREAD_SYNC_SP_SEMAPHORE_H

#include <tcl.h>

#include <climits>

#include "common/lock.h"
#include "sync/sp_mutex.h"

// The most units a semaphore can hold; a release that would pass it is
// refused.
constexpr int SP_SEM_MAX_COUNT = INT_MAX;

// An acquire timeout that waits without limit.
constexpr int SP_SEM_FOREVER = -1;

struct Sp_SemWaiter;

// Zero-filled, it is a semaphore with no units and no waiters. Invariant,
// kept by every operation under guard: while a thread waits, count is 0, so
// units never sit free beside a waiter and a newcomer never overtakes one.
struct Sp_Semaphore {
    Thr_Mutex guard;
    int count GUARDED_BY(guard);          // free units, 0 to SP_SEM_MAX_COUNT
    int waiting GUARDED_BY(guard);        // waiters in the queue
    Sp_SemWaiter *head GUARDED_BY(guard); // the longest waiting first
    Sp_SemWaiter *tail GUARDED_BY(guard); // the newest; null when none waits
};

// One waiting acquire, on the waiting thread's stack and linked into the
// queue for as long as it waits. A release hands a unit to the waiter at the
// head, unlinks it and notifies its condition; the waiter alone creates and
// finalizes the condition.
struct Sp_SemWaiter {
    Sp_Semaphore *sem;
    int granted GUARDED_BY(sem->guard); // 1 once a release gave it a unit
    Sp_SemWaiter *next GUARDED_BY(sem->guard);
    Tcl_Condition cond; // waited on and notified with sem->guard held
};

// Sets the free units of a zero-filled semaphore that no other thread can
// reach yet, and creates its lock before it is published.
void Sp_SemaphoreInit(Sp_Semaphore *sem, int count);

// Takes one unit: 1 when taken, 0 when none came within timeout
// milliseconds. 0 ms only tries; SP_SEM_FOREVER waits until a unit comes.
// A unit granted while the waiter waits is taken even if its time runs out
// at the same moment, so no unit is lost between a release and a time-out.
// With a wait record, an interrupt that comes before a unit ends the wait
// with SP_LOCK_INTERRUPTED and no unit taken (semaphores are no part of the
// wait graph: any thread may release them).
int Sp_SemaphoreAcquire(Sp_Semaphore *sem, int timeout, Sp_LockWait *wait = nullptr);

// Adds count (0 or more) units, each handed to the longest waiting thread
// first; 1 when done, 0 when the free units would pass SP_SEM_MAX_COUNT (then
// nothing is changed).
int Sp_SemaphoreRelease(Sp_Semaphore *sem, int count);

// The free units and the waiting threads, at the moment of the call.
int Sp_SemaphoreCount(Sp_Semaphore *sem);
int Sp_SemaphoreWaiting(Sp_Semaphore *sem);

// Frees what the semaphore holds; nobody may wait on it or use it again.
void Sp_SemaphoreFinalize(Sp_Semaphore *sem);

#endif // THREAD_SYNC_SP_SEMAPHORE_H
