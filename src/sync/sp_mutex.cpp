// Exclusive and read-write mutexes built on Tcl's mutexes and conditions, and
// recursive mutexes built on an atomic lock word, each created on first lock
// behind its user's slot. Locks: spMasterMutex only to publish a new record,
// with no other lock taken while it is held; a guard only for a few field
// updates and across the waits on its record's conditions. A wait that a
// cancel may end enters the wait graph (common/wait.cpp) with no guard held.
// The only lock held across calls is the lock word of a recursive mutex (no
// other lock is taken with it).
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "sync/sp_mutex.h"

Thr_Mutex spMasterMutex;

namespace {

// How the waiters for a held recursive mutex wait, in pause instructions
// (some 30 ns each on current x86 cores).
//
// They queue by ticket, and only the first of them looks at the lock word:
// each look pulls the holder's cache line away, and the holder's next lock
// or unlock must fetch it back, so one waiter looking instead of all of
// them keeps the holder's commands as fast as if it were alone. The others
// read only the queue's own line, every SP_REC_TURN_PAUSE pauses, and sleep
// on it once SP_REC_TURN_SPINS are spent.
//
// The first waiter looks after a wait of SP_REC_FIRST_PAUSE pauses times
// one more than the waiters queued behind it (at most SP_REC_QUEUE_SCALE
// times), then after waits doubling up to SP_REC_MAX_PAUSE, and sleeps on
// the lock word once SP_REC_SPINS are spent (some 100 µs). Waiting a while
// between looks is what keeps a contended bucket fast: a look that finds
// the mutex free between two commands of the holder hands the bucket over,
// so that the next command runs on another core and fetches every line of
// the bucket anew, while a first waiter that looks seldom lets the holder
// run many commands in a row with those lines in its own cache. The more
// waiters queue, the longer each of them waits anyway, and the less a
// longer turn of the holder adds to it.
//
// Sleeping is the last resort: a sleeper costs its waker a system call, and
// a woken first waiter spins again before it sleeps again.
constexpr int SP_REC_FIRST_PAUSE = 64;
constexpr int SP_REC_MAX_PAUSE = 1024;
constexpr int SP_REC_SPINS = 4000;
constexpr int SP_REC_QUEUE_SCALE = 8;
constexpr int SP_REC_TURN_PAUSE = 64;
constexpr int SP_REC_TURN_SPINS = 20000;

// Tells the processor that this is a spin-wait loop.
inline void
Sp_CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Memory for a record: Tcl's allocator, or aligned memory for a record that
// must start a cache line (Sp_RecMutex).
template <typename Record>
void *
Sp_AllocRecord()
{
    if constexpr (alignof(Record) > alignof(std::max_align_t)) {
        void *memory = std::aligned_alloc(alignof(Record), sizeof(Record));
        if (memory == nullptr) {
            Tcl_Panic("out of memory for a mutex");
        }
        return memory;
    } else {
        return Tcl_Alloc(sizeof(Record));
    }
}

template <typename Record>
void
Sp_FreeMemory(Record *record)
{
    record->~Record();
    if constexpr (alignof(Record) > alignof(std::max_align_t)) {
        std::free(record);
    } else {
        Tcl_Free(reinterpret_cast<char *>(record));
    }
}

// The slot is first tested without spMasterMutex, so the read must be an
// acquire that pairs with the release below: a thread that sees the pointer
// also sees the zero-filled record behind it.
template <typename Record>
Record *
Sp_LoadSlot(Record **slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// Tcl creates a zero mutex on its first lock and publishes it without a
// barrier that other threads can rely on; taking each mutex once here makes
// it exist before the record is published through the slot.
void
Sp_PrepareRecord(Sp_MutexHead *head, Sp_MutexKind kind)
{
    head->kind = kind;
    MutexGuard guard(&head->guard);
}

void
Sp_PrepareRecord(Sp_ExclMutex *excl)
{
    Sp_PrepareRecord(&excl->head, Sp_MutexKind::Exclusive);
}

void
Sp_PrepareRecord(Sp_RecMutex *rec)
{
    rec->kind = Sp_MutexKind::Recursive;
}

void
Sp_PrepareRecord(Sp_RwMutex *rw)
{
    Sp_PrepareRecord(&rw->head, Sp_MutexKind::ReadWrite);
}

// Takes a free recursive mutex with one atomic step; false when it is held.
bool
Sp_RecTryTake(Sp_RecMutex *rec)
{
    int expected = SP_REC_FREE;
    return rec->state.compare_exchange_strong(expected, SP_REC_HELD, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

// Waits until ticket is served among the waiters of rec: spins reading only
// the queue's line, then sleeps until serving changes (Sp_RecNextTurn wakes
// every sleeper, and those whose turn it is not sleep again).
void
Sp_RecAwaitTurn(Sp_RecMutex *rec, unsigned ticket)
{
    for (int spent = 0; spent < SP_REC_TURN_SPINS; spent += SP_REC_TURN_PAUSE) {
        if (rec->serving.load(std::memory_order_acquire) == ticket) {
            return;
        }
        for (int i = 0; i < SP_REC_TURN_PAUSE; i++) {
            Sp_CpuRelax();
        }
    }
    // Counted before serving is read again, and Sp_RecNextTurn reads the
    // count after it changes serving: either this thread sees the change
    // or the change sees this thread.
    rec->parked.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        unsigned now = rec->serving.load(std::memory_order_seq_cst);
        if (now == ticket) {
            break;
        }
        rec->serving.wait(now, std::memory_order_relaxed);
    }
    rec->parked.fetch_sub(1, std::memory_order_relaxed);
}

// Lets the next waiter of rec come first; called once the one just served
// has let the mutex go.
void
Sp_RecNextTurn(Sp_RecMutex *rec)
{
    rec->serving.fetch_add(1, std::memory_order_seq_cst);
    if (rec->parked.load(std::memory_order_seq_cst) > 0) {
        rec->serving.notify_all();
    }
}

// The first waiter, holding ticket: looks at the lock word now and then
// and takes the mutex once it finds it free (true); sleeps on it once the
// spins are spent, marking it contended so that its release wakes this
// thread (notify_one in Sp_RecMutexUnlock). A waiter that may leave leaves
// (false) once the holder holds long, handing the turn to the next ticket.
bool
Sp_RecTakeAsFirst(Sp_RecMutex *rec, unsigned ticket, bool mayLeave)
{
    for (;;) {
        unsigned behind = rec->nextTicket.load(std::memory_order_relaxed) - ticket - 1;
        int pause = SP_REC_FIRST_PAUSE *
                    (behind < SP_REC_QUEUE_SCALE ? static_cast<int>(behind) + 1 : SP_REC_QUEUE_SCALE);
        for (int spent = 0; spent < SP_REC_SPINS;) {
            for (int i = 0; i < pause; i++) {
                Sp_CpuRelax();
            }
            spent += pause;
            if (pause < SP_REC_MAX_PAUSE) {
                pause *= 2;
            }
            if (rec->state.load(std::memory_order_relaxed) == SP_REC_FREE && Sp_RecTryTake(rec)) {
                return true;
            }
            if (mayLeave && rec->longHold.load(std::memory_order_relaxed) > 0) {
                Sp_RecNextTurn(rec);
                return false;
            }
        }
        if (rec->state.exchange(SP_REC_CONTENDED, std::memory_order_seq_cst) == SP_REC_FREE) {
            return true;
        }
        // Read after the word is marked: a long hold begun since either is
        // seen here or finds the mark and changes the word, so the sleep
        // below ends at once (Sp_RecMutexHoldLong).
        if (mayLeave && rec->longHold.load(std::memory_order_seq_cst) > 0) {
            Sp_RecNextTurn(rec);
            return false;
        }
        rec->state.wait(SP_REC_CONTENDED, std::memory_order_relaxed);
    }
}

template <typename Record>
void
Sp_FreeRecord(Record *record)
{
    record->head.guard.Finalize();
    Sp_FreeMemory(record);
}

// A prepared record that was never published.
template <typename Record>
void
Sp_DiscardRecord(Record *record)
{
    Sp_FreeRecord(record);
}

void
Sp_DiscardRecord(Sp_RecMutex *rec)
{
    // Nothing but its lock word, which a discarded record never used.
    Sp_FreeMemory(rec);
}

void
Sp_DiscardRecord(Sp_ExclMutex *excl)
{
    Tcl_ConditionFinalize(&excl->freed);
    Sp_FreeRecord(excl);
}

template <typename Record>
Record *
Sp_CreateOnce(Record **slot)
{
    Record *record = Sp_LoadSlot(slot);
    if (record != nullptr) {
        return record;
    }
    // Made and prepared before spMasterMutex is taken: preparing locks the
    // record's own mutexes, and a thread may create a record while it holds
    // another record's mutex (a store bucket first locked under a script's
    // thread::mutex), so taking them under spMasterMutex would order the
    // two both ways. Value-initialised: every mutex, condition and field
    // starts at zero, which Tcl takes as "not created yet".
    Record *fresh = new (Sp_AllocRecord<Record>()) Record{};
    Sp_PrepareRecord(fresh);
    {
        MutexGuard master(&spMasterMutex);
        record = Sp_LoadSlot(slot);
        if (record == nullptr) {
            __atomic_store_n(slot, fresh, __ATOMIC_RELEASE);
            return fresh;
        }
    }
    // Another thread published its record first.
    Sp_DiscardRecord(fresh);
    return record;
}

Sp_RwReader *
Sp_FindReader(Sp_RwMutex *rw, Tcl_ThreadId thread) REQUIRES(rw->head.guard)
{
    for (Sp_RwReader *reader = rw->readers; reader != nullptr; reader = reader->next) {
        if (reader->thread == thread) {
            return reader;
        }
    }
    return nullptr;
}

void
Sp_AddReader(Sp_RwMutex *rw, Tcl_ThreadId thread) REQUIRES(rw->head.guard)
{
    Sp_RwReader *reader = rw->spare;
    if (reader != nullptr) {
        rw->spare = reader->next;
    } else {
        reader = reinterpret_cast<Sp_RwReader *>(Tcl_Alloc(sizeof(Sp_RwReader)));
    }
    reader->thread = thread;
    reader->count = 1;
    reader->next = rw->readers;
    rw->readers = reader;
}

// Gives back one read lock of reader; an emptied node moves to the spare list.
void
Sp_DropReadLock(Sp_RwMutex *rw, Sp_RwReader *reader) REQUIRES(rw->head.guard)
{
    if (--reader->count > 0) {
        return;
    }
    for (Sp_RwReader **link = &rw->readers; *link != nullptr; link = &(*link)->next) {
        if (*link == reader) {
            *link = reader->next;
            break;
        }
    }
    reader->next = rw->spare;
    rw->spare = reader;
}

void
Sp_FreeReaders(Sp_RwReader *reader)
{
    while (reader != nullptr) {
        Sp_RwReader *next = reader->next;
        Tcl_Free(reinterpret_cast<char *>(reader));
        reader = next;
    }
}

// Who holds each kind, for the wait graph (under its lock; the guard is taken
// inside it).
int
Sp_ExclHolders(const void *object, Tcl_ThreadId *holders, int max)
{
    auto *excl = static_cast<Sp_ExclMutex *>(const_cast<void *>(object));
    MutexGuard guard(&excl->head.guard);
    if (excl->head.lockCount == 0 || max < 1) {
        return 0;
    }
    holders[0] = excl->head.owner;
    return 1;
}

int
Sp_RecHolders(const void *object, Tcl_ThreadId *holders, int max)
{
    Tcl_ThreadId holder =
        static_cast<const Sp_RecMutex *>(object)->holder.load(std::memory_order_relaxed);
    if (holder == nullptr || max < 1) {
        return 0;
    }
    holders[0] = holder;
    return 1;
}

// The writer, or the readers: a reader waits for a writer, and a writer for
// the readers (also when readers wait behind a waiting writer, that writer
// waits for them).
int
Sp_RwHolders(const void *object, Tcl_ThreadId *holders, int max)
{
    auto *rw = static_cast<Sp_RwMutex *>(const_cast<void *>(object));
    MutexGuard guard(&rw->head.guard);
    if (rw->head.lockCount < 0) {
        if (max < 1) {
            return 0;
        }
        holders[0] = rw->head.owner;
        return 1;
    }
    int n = 0;
    for (Sp_RwReader *reader = rw->readers; reader != nullptr && n < max; reader = reader->next) {
        holders[n++] = reader->thread;
    }
    return n;
}

// Opens the wait of a lock a cancel may end: in the graph if it is checked
// (0: refused, the blocker in wait), and in the thread's record.
int
Sp_EnterWait(Sp_LockWait *wait, Thr_WaitFrame *frame, const void *object,
             Thr_HoldersProc *holders, Thr_Mutex *wakeMutex, Tcl_Condition *wakeCond,
             std::atomic<unsigned> *wakeWord)
{
    if (wait->record == nullptr) {
        wait->record = Thr_OwnWaitRecord();
    }
    if (wait->checked &&
        !Thr_WaitGraphEnter(wait->record, object, holders, nullptr, &wait->blocker)) {
        return 0;
    }
    Sp_BeginLockWait(wait, frame, wakeMutex, wakeCond, wakeWord);
    return 1;
}

void
Sp_LeaveWait(Sp_LockWait *wait, Thr_WaitFrame *frame)
{
    Thr_WaitEnd(wait->record, frame);
    if (wait->checked) {
        Thr_WaitGraphLeave(wait->record);
    }
}

bool
Sp_Tracked(const Sp_LockWait *wait)
{
    return wait != nullptr;
}

// A waiter a cancel may end takes a free recursive mutex by itself: first
// spinning, as a short hold ends sooner than a sleep would, then, in the
// graph, asleep on the epoch. 1: taken; or SP_LOCK_DEADLOCK, SP_LOCK_INTERRUPTED.
int
Sp_RecTakeCancellable(Sp_RecMutex *rec, Sp_LockWait *wait)
{
    for (int spent = rec->longHold.load(std::memory_order_relaxed) > 0 ? SP_REC_SPINS : 0,
             pause = SP_REC_FIRST_PAUSE;
         spent < SP_REC_SPINS; spent += pause) {
        for (int i = 0; i < pause; i++) {
            Sp_CpuRelax();
        }
        if (pause < SP_REC_MAX_PAUSE) {
            pause *= 2;
        }
        if (rec->state.load(std::memory_order_relaxed) == SP_REC_FREE && Sp_RecTryTake(rec)) {
            return 1;
        }
    }
    Thr_WaitFrame frame;
    if (!Sp_EnterWait(wait, &frame, rec, Sp_RecHolders, nullptr, nullptr, &rec->epoch)) {
        return SP_LOCK_DEADLOCK;
    }
    // Counted before the lock word is marked contended: the release that
    // finds it so reads the count after, and bumps the epoch read before.
    rec->slowWaiters.fetch_add(1, std::memory_order_seq_cst);
    int result = SP_LOCK_INTERRUPTED;
    for (;;) {
        unsigned epoch = rec->epoch.load(std::memory_order_seq_cst);
        if (rec->state.exchange(SP_REC_CONTENDED, std::memory_order_seq_cst) == SP_REC_FREE) {
            result = 1;
            break;
        }
        if (Thr_WaitInterrupted(wait->record)) {
            break;
        }
        // Woken by a release that found the word contended, or by a cancel.
        rec->epoch.wait(epoch, std::memory_order_seq_cst);
    }
    rec->slowWaiters.fetch_sub(1, std::memory_order_relaxed);
    Sp_LeaveWait(wait, &frame);
    return result;
}

} // namespace

// A standard-layout record shares its address with its first field.
static_assert(std::is_standard_layout_v<Sp_ExclMutex> && std::is_standard_layout_v<Sp_RecMutex> &&
              std::is_standard_layout_v<Sp_RwMutex>);

int
Sp_MutexIsLockedBy(const void *record, Tcl_ThreadId thread)
{
    if (record == nullptr) {
        return 0;
    }
    // Every record starts with its kind, so the record's address is the kind's.
    if (*static_cast<const Sp_MutexKind *>(record) == Sp_MutexKind::Recursive) {
        Tcl_ThreadId holder =
            static_cast<const Sp_RecMutex *>(record)->holder.load(std::memory_order_relaxed);
        return holder != nullptr && (thread == nullptr || holder == thread);
    }
    Sp_MutexHead *head = static_cast<Sp_MutexHead *>(const_cast<void *>(record));
    MutexGuard guard(&head->guard);
    if (head->lockCount == 0) {
        return 0;
    }
    return thread == nullptr || head->owner == thread;
}

void
Sp_BeginLockWait(Sp_LockWait *wait, Thr_WaitFrame *frame, Thr_Mutex *wakeMutex,
                 Tcl_Condition *wakeCond, std::atomic<unsigned> *wakeWord)
{
    if (wait->record == nullptr) {
        wait->record = Thr_OwnWaitRecord();
    }
    Tcl_DString words;
    Tcl_DStringInit(&words);
    for (int i = 0; i < 4 && wait->words[i] != nullptr; i++) {
        Tcl_DStringAppendElement(&words, wait->words[i]);
    }
    Thr_WaitBegin(wait->record, frame, Tcl_DStringValue(&words), wakeMutex, wakeCond, wakeWord);
    Tcl_DStringFree(&words);
}

int
Sp_MutexHeldBy(const void *record, Tcl_ThreadId thread)
{
    if (record == nullptr) {
        return 0;
    }
    if (*static_cast<const Sp_MutexKind *>(record) != Sp_MutexKind::ReadWrite) {
        return Sp_MutexIsLockedBy(record, thread);
    }
    auto *rw = static_cast<Sp_RwMutex *>(const_cast<void *>(record));
    MutexGuard guard(&rw->head.guard);
    if (rw->head.lockCount < 0) {
        return rw->head.owner == thread;
    }
    return Sp_FindReader(rw, thread) != nullptr;
}

// ---- exclusive ----

int
Sp_ExclMutexLock(Sp_ExclMutex **slot, Sp_LockWait *wait)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    Sp_ExclMutex *excl = Sp_CreateOnce(slot);
    {
        MutexGuard guard(&excl->head.guard);
        if (excl->head.lockCount == 0) {
            excl->head.owner = self;
            excl->head.lockCount = 1;
            return 1;
        }
        if (excl->head.owner == self) {
            return 0;
        }
        if (!Sp_Tracked(wait)) {
            // Woken by an unlock or a condition wait that lets it go.
            excl->waiters++;
            while (excl->head.lockCount != 0) {
                excl->head.guard.Wait(&excl->freed);
            }
            excl->waiters--;
            excl->head.owner = self;
            excl->head.lockCount = 1;
            return 1;
        }
    }
    Thr_WaitFrame frame;
    if (!Sp_EnterWait(wait, &frame, excl, Sp_ExclHolders, &excl->head.guard, &excl->freed,
                      nullptr)) {
        return SP_LOCK_DEADLOCK;
    }
    int result = SP_LOCK_INTERRUPTED;
    {
        MutexGuard guard(&excl->head.guard);
        excl->waiters++;
        // Woken by an unlock, a condition wait that lets it go, or a cancel.
        while (excl->head.lockCount != 0 && !Thr_WaitInterrupted(wait->record)) {
            excl->head.guard.Wait(&excl->freed);
        }
        excl->waiters--;
        if (excl->head.lockCount == 0) {
            excl->head.owner = self;
            excl->head.lockCount = 1;
            result = 1;
        }
    }
    Sp_LeaveWait(wait, &frame);
    return result;
}

int
Sp_ExclMutexIsLocked(Sp_ExclMutex **slot)
{
    return Sp_MutexIsLockedBy(Sp_LoadSlot(slot), nullptr);
}

int
Sp_ExclMutexUnlock(Sp_ExclMutex **slot)
{
    Sp_ExclMutex *excl = Sp_LoadSlot(slot);
    if (excl == nullptr) {
        return 0;
    }
    MutexGuard guard(&excl->head.guard);
    // Only the holder may release, as for a platform mutex.
    if (excl->head.lockCount == 0 || excl->head.owner != Tcl_GetCurrentThread()) {
        return 0;
    }
    excl->head.owner = nullptr;
    excl->head.lockCount = 0;
    if (excl->waiters > 0) {
        Tcl_ConditionNotify(&excl->freed);
    }
    return 1;
}

int
Sp_ExclMutexCondWait(Sp_ExclMutex **slot, Tcl_Condition *cond, const Tcl_Time *limit,
                     Sp_LockWait *wait)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    Sp_ExclMutex *excl = Sp_LoadSlot(slot);
    if (!Sp_MutexIsLockedBy(excl, self)) {
        return 0;
    }
    const bool tracked = Sp_Tracked(wait);
    Thr_WaitFrame frame;
    if (tracked) {
        Sp_BeginLockWait(wait, &frame, &excl->head.guard, cond);
    }
    bool interrupted = false;
    {
        MutexGuard guard(&excl->head.guard);
        excl->head.owner = nullptr;
        excl->head.lockCount = 0;
        if (excl->waiters > 0) {
            Tcl_ConditionNotify(&excl->freed);
        }
        // Let go and waited on under one hold of the guard, which a thread
        // must take to lock the mutex and notify: no notify falls between.
        // Woken by a notify of cond, the time limit, or a cancel.
        if (!(tracked && Thr_WaitInterrupted(wait->record))) {
            excl->head.guard.Wait(cond, limit);
        }
        interrupted = tracked && Thr_WaitInterrupted(wait->record);
        // Held again before the return, however the wait ended.
        excl->waiters++;
        while (excl->head.lockCount != 0) {
            excl->head.guard.Wait(&excl->freed);
        }
        excl->waiters--;
        excl->head.owner = self;
        excl->head.lockCount = 1;
    }
    if (tracked) {
        Thr_WaitEnd(wait->record, &frame);
    }
    return interrupted ? SP_LOCK_INTERRUPTED : 1;
}

void
Sp_ExclMutexFinalize(Sp_ExclMutex **slot)
{
    Sp_ExclMutex *excl = Sp_LoadSlot(slot);
    if (excl == nullptr) {
        return;
    }
    Tcl_ConditionFinalize(&excl->freed);
    Sp_FreeRecord(excl);
}

// ---- recursive ----

// A recursive mutex is held for short stretches by many threads (the store's
// bucket locks), so it is a lock word of its own, taken and released by the
// holder without any other lock. A thread that finds it held queues behind
// the other waiters and spins for a while before it sleeps (see
// SP_REC_FIRST_PAUSE), since a store operation keeps it for a fraction of a
// microsecond, far less than sleeping and being woken costs; each release
// wakes at most one sleeper, and none when nobody sleeps. A thread that
// finds it free takes it at once, queue or not: a holder running command
// after command keeps it, with its lines, instead of handing it over
// after every one.
int
Sp_RecMutexLock(Sp_RecMutex **slot, Sp_LockWait *wait)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    Sp_RecMutex *rec = Sp_CreateOnce(slot);
    if (rec->holder.load(std::memory_order_relaxed) == self) {
        rec->levels++;
        return 1;
    }
    // Looks before it tries: a failed exchange would take the holder's line.
    bool queued = rec->state.load(std::memory_order_relaxed) != SP_REC_FREE || !Sp_RecTryTake(rec);
    bool outside = queued && Sp_Tracked(wait) &&
                   (!wait->queue || rec->longHold.load(std::memory_order_relaxed) > 0);
    if (queued && !outside) {
        unsigned ticket = rec->nextTicket.fetch_add(1, std::memory_order_relaxed);
        if (rec->serving.load(std::memory_order_acquire) != ticket) {
            Sp_RecAwaitTurn(rec, ticket);
        }
        outside = !Sp_RecTakeAsFirst(rec, ticket, Sp_Tracked(wait));
    }
    if (outside) {
        int result = Sp_RecTakeCancellable(rec, wait);
        if (result != 1) {
            return result;
        }
        queued = false;
    }
    rec->holder.store(self, std::memory_order_relaxed);
    rec->levels = 1;
    rec->queued = queued;
    return 1;
}

int
Sp_RecMutexIsLocked(Sp_RecMutex **slot)
{
    return Sp_MutexIsLockedBy(Sp_LoadSlot(slot), nullptr);
}

int
Sp_RecMutexUnlock(Sp_RecMutex **slot)
{
    Sp_RecMutex *rec = Sp_LoadSlot(slot);
    // Any thread may release a level: nothing in the lock word ties its
    // release to the thread that took it.
    if (rec == nullptr || rec->holder.load(std::memory_order_relaxed) == nullptr) {
        return 0;
    }
    if (--rec->levels > 0) {
        return 1;
    }
    rec->holder.store(nullptr, std::memory_order_relaxed);
    bool queued = rec->queued;
    // Sequentially consistent, so that a cancellable waiter counted before
    // it marked the word contended is seen here (Sp_RecTakeCancellable).
    if (rec->state.exchange(SP_REC_FREE, std::memory_order_seq_cst) >= SP_REC_CONTENDED) {
        rec->state.notify_one();
        if (rec->slowWaiters.load(std::memory_order_seq_cst) > 0) {
            rec->epoch.fetch_add(1, std::memory_order_seq_cst);
            rec->epoch.notify_all();
        }
    }
    // The next waiter comes first only now, outside the hold: while the
    // holder from the queue held the mutex nobody needed to look at it.
    if (queued) {
        Sp_RecNextTurn(rec);
    }
    return 1;
}

void
Sp_RecMutexHoldLong(Sp_RecMutex **slot, int on)
{
    Sp_RecMutex *rec = Sp_LoadSlot(slot);
    if (on < 0) {
        rec->longHold.store(0, std::memory_order_relaxed);
        return;
    }
    if (on == 0) {
        rec->longHold.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    if (rec->longHold.fetch_add(1, std::memory_order_seq_cst) > 0) {
        return;
    }
    // A first waiter asleep on the word, or about to be, wakes: the change
    // makes its sleep end at once, and the notify ends one begun already.
    int expected = SP_REC_CONTENDED;
    if (rec->state.compare_exchange_strong(expected, SP_REC_WOKEN, std::memory_order_seq_cst)) {
        rec->state.notify_all();
    }
}

int
Sp_RecMutexLevels(Sp_RecMutex *const *slot)
{
    return Sp_LoadSlot(const_cast<Sp_RecMutex **>(slot))->levels;
}

void
Sp_RecMutexFinalize(Sp_RecMutex **slot)
{
    Sp_RecMutex *rec = Sp_LoadSlot(slot);
    if (rec == nullptr) {
        return;
    }
    Sp_FreeMemory(rec);
}

// ---- read-write ----

int
Sp_RwMutexRLock(Sp_RwMutex **slot, Sp_LockWait *wait)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    Sp_RwMutex *rw = Sp_CreateOnce(slot);
    {
        MutexGuard guard(&rw->head.guard);
        if (rw->head.lockCount == -1 && rw->head.owner == self) {
            return 0;
        }
        // A thread that already reads is let in at once: a waiting writer
        // waits for this thread's read lock anyway, so making it queue would
        // never end.
        if (Sp_RwReader *reader = Sp_FindReader(rw, self)) {
            reader->count++;
            rw->head.lockCount++;
            return 1;
        }
        // Writers are served first, so a new reader also waits while a
        // writer waits.
        if (!Sp_Tracked(wait) || (rw->head.lockCount >= 0 && rw->waitingWriters == 0)) {
            // Woken by an unlock.
            while (rw->head.lockCount < 0 || rw->waitingWriters != 0) {
                rw->waitingReaders++;
                rw->head.guard.Wait(&rw->readersCond);
                rw->waitingReaders--;
            }
            rw->head.lockCount++;
            rw->head.owner = nullptr;
            Sp_AddReader(rw, self);
            return 1;
        }
    }
    Thr_WaitFrame frame;
    if (!Sp_EnterWait(wait, &frame, rw, Sp_RwHolders, &rw->head.guard, &rw->readersCond,
                      nullptr)) {
        return SP_LOCK_DEADLOCK;
    }
    int result = SP_LOCK_INTERRUPTED;
    {
        MutexGuard guard(&rw->head.guard);
        // Woken by an unlock or a cancel.
        while ((rw->head.lockCount < 0 || rw->waitingWriters != 0) &&
               !Thr_WaitInterrupted(wait->record)) {
            rw->waitingReaders++;
            rw->head.guard.Wait(&rw->readersCond);
            rw->waitingReaders--;
        }
        if (rw->head.lockCount >= 0 && rw->waitingWriters == 0) {
            rw->head.lockCount++;
            rw->head.owner = nullptr;
            Sp_AddReader(rw, self);
            result = 1;
        }
    }
    Sp_LeaveWait(wait, &frame);
    return result;
}

int
Sp_RwMutexWLock(Sp_RwMutex **slot, Sp_LockWait *wait)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    Sp_RwMutex *rw = Sp_CreateOnce(slot);
    {
        MutexGuard guard(&rw->head.guard);
        if (rw->head.lockCount == -1 && rw->head.owner == self) {
            return 0;
        }
        if (Sp_FindReader(rw, self) != nullptr) {
            return SP_RW_READ_HELD;
        }
        if (!Sp_Tracked(wait) || rw->head.lockCount == 0) {
            // Woken by an unlock; an unlock that leaves read locks wakes
            // writers too, and they wait again.
            while (rw->head.lockCount != 0) {
                rw->waitingWriters++;
                rw->head.guard.Wait(&rw->writersCond);
                rw->waitingWriters--;
            }
            rw->head.lockCount = -1;
            rw->head.owner = self;
            return 1;
        }
    }
    Thr_WaitFrame frame;
    if (!Sp_EnterWait(wait, &frame, rw, Sp_RwHolders, &rw->head.guard, &rw->writersCond,
                      nullptr)) {
        return SP_LOCK_DEADLOCK;
    }
    int result = SP_LOCK_INTERRUPTED;
    {
        MutexGuard guard(&rw->head.guard);
        // Woken by an unlock or a cancel.
        while (rw->head.lockCount != 0 && !Thr_WaitInterrupted(wait->record)) {
            rw->waitingWriters++;
            rw->head.guard.Wait(&rw->writersCond);
            rw->waitingWriters--;
        }
        if (rw->head.lockCount == 0) {
            rw->head.lockCount = -1;
            rw->head.owner = self;
            result = 1;
        } else if (rw->waitingWriters == 0 && rw->waitingReaders != 0 && rw->head.lockCount > 0) {
            // The readers that queued behind this writer may read now.
            Tcl_ConditionNotify(&rw->readersCond);
        }
    }
    Sp_LeaveWait(wait, &frame);
    return result;
}

int
Sp_RwMutexIsLocked(Sp_RwMutex **slot)
{
    return Sp_MutexIsLockedBy(Sp_LoadSlot(slot), nullptr);
}

int
Sp_RwMutexUnlock(Sp_RwMutex **slot)
{
    Sp_RwMutex *rw = Sp_LoadSlot(slot);
    if (rw == nullptr) {
        return 0;
    }
    MutexGuard guard(&rw->head.guard);
    if (rw->head.lockCount == 0) {
        return 0;
    }
    if (rw->head.lockCount < 0) {
        rw->head.lockCount = 0;
        rw->head.owner = nullptr;
    } else {
        // Any thread may give back a read lock; one of the caller's own goes
        // first, otherwise the newest reader's.
        Sp_RwReader *reader = Sp_FindReader(rw, Tcl_GetCurrentThread());
        Sp_DropReadLock(rw, reader != nullptr ? reader : rw->readers);
        rw->head.lockCount--;
    }
    if (rw->waitingWriters != 0) {
        Tcl_ConditionNotify(&rw->writersCond);
    } else if (rw->waitingReaders != 0) {
        Tcl_ConditionNotify(&rw->readersCond);
    }
    return 1;
}

void
Sp_RwMutexFinalize(Sp_RwMutex **slot)
{
    Sp_RwMutex *rw = Sp_LoadSlot(slot);
    if (rw == nullptr) {
        return;
    }
    // The caller finalizes only a free mutex that no other thread can reach;
    // the guard costs nothing then and keeps the fields checked.
    {
        MutexGuard guard(&rw->head.guard);
        Sp_FreeReaders(rw->readers);
        Sp_FreeReaders(rw->spare);
        rw->readers = rw->spare = nullptr;
    }
    Tcl_ConditionFinalize(&rw->readersCond);
    Tcl_ConditionFinalize(&rw->writersCond);
    Sp_FreeRecord(rw);
}
