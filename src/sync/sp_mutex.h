// Mutex primitives shared by every subsystem: exclusive, recursive and
// read-write mutexes reached through a user-owned slot and created on first
// lock. The guard of an exclusive or read-write record protects its fields
// and is held only for a few steps, and across the waits on the record's
// conditions. A recursive record is a lock word of its own, changed only by
// atomic steps. spMasterMutex, which serialises the publication of new
// records, is never held while any of these locks is taken: a record is made
// and its locks prepared before it is taken. A lock that waits for another
// thread may first take the wait graph's lock (common/wait.h), never with a
// guard held; under the graph's lock a guard is taken to read the holders.
#ifndef THREAD_SYNC_SP_MUTEX_H
#define THREAD_SYNC_SP_MUTEX_H

#include <tcl.h>

#include <atomic>
#include <cstddef>

#include "common/lock.h"
#include "common/wait.h"

// Serialises the creation of records; the handle registries also use it for
// their handle counter.
extern Thr_Mutex spMasterMutex;

// Which record a head starts; set before the record is published, never
// changed.
enum class Sp_MutexKind : unsigned char { Exclusive, Recursive, ReadWrite };

// Every record starts with its kind, so Sp_MutexIsLockedBy can read any of
// them. The exclusive and read-write kinds start with this head; the
// recursive kind keeps its state in fields of its own.
struct Sp_MutexHead {
    Sp_MutexKind kind;
    int lockCount GUARDED_BY(guard);     // 0 free; otherwise per kind
    Thr_Mutex guard;                     // protects every field of the record
    Tcl_ThreadId owner GUARDED_BY(guard); // holder (exclusive) or writer (read-write)
};

// Held and released under its guard: a thread that waits for it sleeps on
// freed with the guard, so a cancel can wake it (a platform mutex blocked in
// could not be left).
struct Sp_ExclMutex {
    Sp_MutexHead head;   // lockCount: 0 free, 1 held by owner
    int waiters GUARDED_BY(head.guard); // threads asleep on freed
    Tcl_Condition freed; // notified, with guard, when a held mutex is let go
};

// States of Sp_RecMutex::state.
constexpr int SP_REC_FREE = 0;
constexpr int SP_REC_HELD = 1;
constexpr int SP_REC_CONTENDED = 2;  // held, and a thread may sleep waiting for it
// Contended, and its holder has since begun a long hold: the change of the
// word wakes the first waiter of the queue, which then leaves the queue to
// wait as a cancel may end (Sp_RecMutexHoldLong).
constexpr int SP_REC_WOKEN = 3;

// Cache line size of the processors this runs on. Processors fetch lines in
// aligned pairs, so fields written by different threads are kept two lines
// apart.
constexpr std::size_t SP_CACHE_LINE = 64;

// Taken and released with atomic steps, without a guard: it guards the
// store's buckets, held briefly by many threads at once. The first line
// holds what the holder writes; the waiters' queue sits two lines further,
// so that waiting never takes the holder's line away.
struct alignas(2 * SP_CACHE_LINE) Sp_RecMutex {
    Sp_MutexKind kind;
    // The lock itself, taken by one atomic exchange while free; the first
    // waiter sleeps on it and the release that sees SP_REC_CONTENDED wakes it.
    std::atomic<int> state;
    // The thread holding state, stored once it has it and cleared before
    // the last level is let go. Read without a lock: a thread finds itself here exactly while
    // it holds the mutex; for others it is a snapshot.
    std::atomic<Tcl_ThreadId> holder;
    // Long holds (a script's) the holder has begun and not ended; while
    // there are any, waiters that a cancel may end leave the queue.
    std::atomic<int> longHold;
    // Lock calls of the holder not yet matched by unlocks. Changed by the
    // holder and by an unlock from another thread, which the caller orders
    // with the holder's own locks and unlocks (the handle registry does so
    // under its bucket lock); state orders one holder's writes before the
    // next one's.
    int levels;
    // Set by a holder that came from the waiters' queue: the release of its
    // last level lets the next waiter come forward. Guarded like levels.
    bool queued;
    // Waiters queue by ticket: each takes the next, and only the one whose
    // ticket is being served looks at state; the others wait for their turn.
    alignas(2 * SP_CACHE_LINE) std::atomic<unsigned> nextTicket;
    std::atomic<unsigned> serving;
    // Waiters asleep until their turn; serving's change wakes them only
    // while there are any.
    std::atomic<int> parked;
    // Waiters that a cancel may end (a script's lock): they take no ticket
    // but contend for state directly, and sleep on epoch, which the release
    // that finds state contended bumps while there are any, and a cancel
    // bumps to wake one.
    std::atomic<int> slowWaiters;
    std::atomic<unsigned> epoch;
};

// One thread's read locks on a read-write mutex.
struct Sp_RwReader {
    Tcl_ThreadId thread;
    int count;
    Sp_RwReader *next;
};

struct Sp_RwMutex {
    Sp_MutexHead head;   // lockCount: -1 write-locked, N > 0 read-locked N times, 0 free
    unsigned int waitingReaders GUARDED_BY(head.guard);
    unsigned int waitingWriters GUARDED_BY(head.guard);
    Tcl_Condition readersCond;  // read-lock requests wait here, with guard
    Tcl_Condition writersCond;  // write-lock requests wait here, with guard
    // Who holds the read locks, so that a thread asking for the write lock
    // while it reads is refused instead of waiting for itself, and a reader
    // may read again while a writer waits. Released nodes go to spare and are
    // reused, so steady use allocates nothing.
    Sp_RwReader *readers GUARDED_BY(head.guard);
    Sp_RwReader *spare GUARDED_BY(head.guard);
};

// Results of Sp_RwMutexWLock besides 1 (taken) and 0 (the caller already
// holds the write lock).
constexpr int SP_RW_READ_HELD = -1;  // the caller holds a read lock: waiting would never end

// How a lock that may wait for another thread waits: without one (null) it
// waits until it has the mutex. With one, it shows the words in thread::info
// while it waits, is refused when its wait would close a cycle
// (SP_LOCK_DEADLOCK, blocker set: the thread it would have waited for), and
// ends when an interrupt comes (SP_LOCK_INTERRUPTED); either way it holds
// nothing it did not hold before. The caller then checks the interrupt
// (Thr_WaitCheck) and locks again or fails. Nothing of it is looked at
// unless the lock has to wait, so an uncontended lock costs what it did.
struct Sp_LockWait {
    const char *words[4]; // what thread::info shows, joined by spaces; null ends
    int checked; // 1: a wait in the graph (mutexes); 0: not (conditions, semaphores)
    // A recursive mutex held for short spells (a store bucket): wait in its
    // queue as a plain lock does, and only while its holder holds it long
    // (Sp_RecMutexHoldLong) as a cancel may end.
    int queue;
    Thr_WaitRecord *record; // the caller's, fetched once the lock waits
    Tcl_ThreadId blocker;
};
constexpr int SP_LOCK_DEADLOCK = -2;
constexpr int SP_LOCK_INTERRUPTED = -3;

// Fetches the caller's wait record into wait and opens the wait's frame,
// outside the graph; closed with Thr_WaitEnd(wait->record, frame).
void Sp_BeginLockWait(Sp_LockWait *wait, Thr_WaitFrame *frame, Thr_Mutex *wakeMutex,
                      Tcl_Condition *wakeCond, std::atomic<unsigned> *wakeWord = nullptr);

// 1 = now held by the caller; 0 = the caller already holds it; or as above.
int Sp_ExclMutexLock(Sp_ExclMutex **slot, Sp_LockWait *wait = nullptr);
int Sp_ExclMutexIsLocked(Sp_ExclMutex **slot);
// 1 = released; 0 = never created, not held, or held by another thread (the
// platform mutex underneath may only be released by the thread that locked it).
int Sp_ExclMutexUnlock(Sp_ExclMutex **slot);
void Sp_ExclMutexFinalize(Sp_ExclMutex **slot);
// Waits on cond, releasing the exclusive mutex for the time of the wait and
// holding it again on return. A null limit means no limit. 0 when the caller
// does not hold the mutex (nothing is done), 1 after the wait,
// SP_LOCK_INTERRUPTED when an interrupt ended it (the mutex held again too).
// Taking the mutex back is no part of what an interrupt ends.
int Sp_ExclMutexCondWait(Sp_ExclMutex **slot, Tcl_Condition *cond, const Tcl_Time *limit,
                         Sp_LockWait *wait = nullptr);

// 1 once the caller holds it, or as for Sp_ExclMutexLock.
int Sp_RecMutexLock(Sp_RecMutex **slot, Sp_LockWait *wait = nullptr);
int Sp_RecMutexIsLocked(Sp_RecMutex **slot);
// 1 = one level released; 0 = never created or not held. Any thread may
// release a level, not only the holder; an unlock from another thread must
// not run at the same time as a lock or unlock of the holder (see levels).
int Sp_RecMutexUnlock(Sp_RecMutex **slot);
// The holder begins (on 1) or ends (0) a long hold, one that runs a script,
// or ends every one it began (-1, a holder that ends inside them): while one
// lasts, a waiter that a cancel may end waits outside the queue, also one
// that was queued before.
void Sp_RecMutexHoldLong(Sp_RecMutex **slot, int on);
// Lock levels the calling thread holds of a recursive mutex it holds (only
// the holder may ask: the count is its own).
int Sp_RecMutexLevels(Sp_RecMutex *const *slot);
void Sp_RecMutexFinalize(Sp_RecMutex **slot);

// 1 = read lock taken; 0 = the caller holds the write lock; or as above.
int Sp_RwMutexRLock(Sp_RwMutex **slot, Sp_LockWait *wait = nullptr);
// 1 = write lock taken; 0 = the caller holds the write lock; SP_RW_READ_HELD;
// or as above.
int Sp_RwMutexWLock(Sp_RwMutex **slot, Sp_LockWait *wait = nullptr);
int Sp_RwMutexIsLocked(Sp_RwMutex **slot);
// 1 = one lock released; 0 = never created or not locked.
int Sp_RwMutexUnlock(Sp_RwMutex **slot);
void Sp_RwMutexFinalize(Sp_RwMutex **slot);

// record: any of the three kinds, or null; thread 0 means "by anyone".
int Sp_MutexIsLockedBy(const void *record, Tcl_ThreadId thread);
// Whether thread holds record in any way: as the holder, the writer or one
// of the readers.
int Sp_MutexHeldBy(const void *record, Tcl_ThreadId thread);

#endif // THREAD_SYNC_SP_MUTEX_H
