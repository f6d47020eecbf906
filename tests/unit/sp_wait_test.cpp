// The waits of the mutex and semaphore primitives that a cancel may end and
// the graph of waits checks: each kind of wait ends on an interrupt from
// another thread holding nothing new, a bucket-like recursive mutex's
// queued waiter leaves the queue once its holder holds long, and a lock that
// would close a cycle is refused naming the holder. Waits for another
// thread's progress are bounded polls of what thread::info would show.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "common/wait.h"
#include "sync/sp_mutex.h"
#include "sync/sp_semaphore.h"
#include "unit.h"

namespace {

// The words of record's innermost wait, "" when it waits for nothing.
std::string
Shown(Thr_WaitRecord *record)
{
    Tcl_WideInt since = 0;
    Tcl_Obj *words = Thr_WaitWords(record, &since);
    Tcl_IncrRefCount(words);
    std::string text = Tcl_GetString(words);
    Tcl_DecrRefCount(words);
    return text;
}

struct WaitCase {
    const char *name;
    std::function<void()> hold;         // in the main thread, before the waiter starts
    std::function<int(Sp_LockWait *)> wait; // in the waiter
    std::function<bool()> waiterHolds;  // after the waiter returned
    std::function<void()> release;      // in the main thread, at the end
};

TEST(SpWait, EveryKindEndsOnAnInterruptHoldingNothing)
{
    Sp_ExclMutex *excl = nullptr;
    Sp_RecMutex *rec = nullptr;
    Sp_RwMutex *rw = nullptr;
    Sp_Semaphore sem{};
    Sp_SemaphoreInit(&sem, 0);
    std::atomic<Tcl_ThreadId> waiterId{nullptr};
    auto heldByWaiter = [&](const void *record) { return Sp_MutexHeldBy(record, waiterId) != 0; };
    const WaitCase cases[] = {
        {"exclusive", [&] { ASSERT_EQ(Sp_ExclMutexLock(&excl), 1); },
         [&](Sp_LockWait *w) { return Sp_ExclMutexLock(&excl, w); },
         [&] { return heldByWaiter(excl); }, [&] { EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1); }},
        {"recursive", [&] { ASSERT_EQ(Sp_RecMutexLock(&rec), 1); },
         [&](Sp_LockWait *w) { return Sp_RecMutexLock(&rec, w); },
         [&] { return heldByWaiter(rec); }, [&] { EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1); }},
        {"read", [&] { ASSERT_EQ(Sp_RwMutexWLock(&rw), 1); },
         [&](Sp_LockWait *w) { return Sp_RwMutexRLock(&rw, w); },
         [&] { return heldByWaiter(rw); }, [&] { EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1); }},
        {"write", [&] { ASSERT_EQ(Sp_RwMutexRLock(&rw), 1); },
         [&](Sp_LockWait *w) { return Sp_RwMutexWLock(&rw, w); },
         [&] { return heldByWaiter(rw); }, [&] { EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1); }},
        {"semaphore", [] {},
         [&](Sp_LockWait *w) { return Sp_SemaphoreAcquire(&sem, SP_SEM_FOREVER, w); },
         [&] { return Sp_SemaphoreWaiting(&sem) != 0; }, [] {}},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.hold();
        std::atomic<Thr_WaitRecord *> record{nullptr};
        std::atomic<int> result{0};
        std::thread waiter([&] {
            waiterId = Tcl_GetCurrentThread();
            record = Thr_OwnWaitRecord();
            Sp_LockWait wait{{"lock", c.name, nullptr, nullptr}, 1, 0, nullptr, nullptr};
            result = c.wait(&wait);
            Tcl_FinalizeThread(); // frees the wait record, the thread's data
        });
        ASSERT_TRUE(WaitFor([&] { return record != nullptr && Shown(record) != ""; }));
        EXPECT_EQ(Shown(record), std::string("lock ") + c.name);
        Thr_InterruptWait(record, nullptr);
        waiter.join();
        EXPECT_EQ(result, SP_LOCK_INTERRUPTED);
        EXPECT_FALSE(c.waiterHolds());
        c.release();
    }
    // Nothing was left held: each lock is free for the next taker.
    ASSERT_EQ(Sp_ExclMutexLock(&excl), 1);
    EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);
    ASSERT_EQ(Sp_RwMutexWLock(&rw), 1);
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    EXPECT_EQ(Sp_SemaphoreRelease(&sem, 1), 1);
    EXPECT_EQ(Sp_SemaphoreAcquire(&sem, 0), 1);
    Sp_ExclMutexFinalize(&excl);
    Sp_RecMutexFinalize(&rec);
    Sp_RwMutexFinalize(&rw);
    Sp_SemaphoreFinalize(&sem);
}

TEST(SpWait, QueuedWaiterLeavesTheQueueOnceTheHoldIsLong)
{
    Sp_RecMutex *rec = nullptr;
    ASSERT_EQ(Sp_RecMutexLock(&rec), 1);
    std::atomic<Thr_WaitRecord *> record{nullptr};
    std::atomic<int> result{0};
    std::thread waiter([&] {
        record = Thr_OwnWaitRecord();
        Sp_LockWait wait{{"bucket", "a", nullptr, nullptr}, 1, 1, nullptr, nullptr};
        result = Sp_RecMutexLock(&rec, &wait);
        Tcl_FinalizeThread();
    });
    // A short hold: the waiter queues by ticket, shows nothing, and sleeps
    // on the lock word once its spins are spent.
    ASSERT_TRUE(WaitFor([&] { return rec->state.load() == SP_REC_CONTENDED; }));
    EXPECT_EQ(Shown(record), "");
    // The holder begins a script: the waiter leaves the queue and waits as a
    // cancel may end.
    Sp_RecMutexHoldLong(&rec, 1);
    ASSERT_TRUE(WaitFor([&] { return Shown(record) == "bucket a"; }));
    Thr_InterruptWait(record, nullptr);
    waiter.join();
    EXPECT_EQ(result, SP_LOCK_INTERRUPTED);
    Sp_RecMutexHoldLong(&rec, 0);
    EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    // The turn it handed on is not lost: the queue still serves a waiter.
    ASSERT_EQ(Sp_RecMutexLock(&rec), 1);
    std::atomic<int> later{0};
    std::thread next([&] { later = Sp_RecMutexLock(&rec); Sp_RecMutexUnlock(&rec); });
    ASSERT_TRUE(WaitFor([&] { return rec->nextTicket.load() != rec->serving.load(); }));
    EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    next.join();
    EXPECT_EQ(later, 1);
    Sp_RecMutexFinalize(&rec);
}

TEST(SpWait, LockClosingACycleIsRefusedNamingTheHolder)
{
    Sp_ExclMutex *a = nullptr;
    Sp_ExclMutex *b = nullptr;
    ASSERT_EQ(Sp_ExclMutexLock(&a), 1);
    std::atomic<Tcl_ThreadId> otherId{nullptr};
    std::atomic<Thr_WaitRecord *> record{nullptr};
    std::atomic<bool> holdsB{false};
    std::atomic<int> result{0};
    std::thread other([&] {
        otherId = Tcl_GetCurrentThread();
        record = Thr_OwnWaitRecord();
        ASSERT_EQ(Sp_ExclMutexLock(&b), 1);
        holdsB = true;
        Sp_LockWait wait{{"mutex", "a", nullptr, nullptr}, 1, 0, nullptr, nullptr};
        result = Sp_ExclMutexLock(&a, &wait);
        Sp_ExclMutexUnlock(&a);
        Sp_ExclMutexUnlock(&b);
        Tcl_FinalizeThread();
    });
    ASSERT_TRUE(WaitFor([&] { return record != nullptr && Shown(record) == "mutex a"; }));
    Sp_LockWait wait{{"mutex", "b", nullptr, nullptr}, 1, 0, nullptr, nullptr};
    EXPECT_EQ(Sp_ExclMutexLock(&b, &wait), SP_LOCK_DEADLOCK);
    EXPECT_EQ(wait.blocker, otherId.load());
    EXPECT_EQ(Sp_MutexIsLockedBy(b, otherId), 1); // taken nothing
    EXPECT_EQ(Sp_ExclMutexUnlock(&a), 1);
    other.join();
    EXPECT_EQ(result, 1);
    Sp_ExclMutexFinalize(&a);
    Sp_ExclMutexFinalize(&b);
}

TEST(SpWait, AnInterruptLeftOverFromAnEarlierCancelEndsNoWait)
{
    // Left by a cancel whose handler has run (none is pending here): the
    // condition wait waits out its limit instead of returning as cancelled.
    Sp_ExclMutex *excl = nullptr;
    Tcl_Condition cond = nullptr;
    const Tcl_Time limit = {0, 20000};
    ASSERT_EQ(Sp_ExclMutexLock(&excl), 1);
    Thr_WaitRecord *record = Thr_OwnWaitRecord();
    ASSERT_FALSE(Tcl_AsyncReady());
    record->interrupt.store(1);
    Sp_LockWait wait{{"cond", "c", "m", nullptr}, 0, 0, nullptr, nullptr};
    EXPECT_EQ(Sp_ExclMutexCondWait(&excl, &cond, &limit, &wait), 1);
    EXPECT_FALSE(Thr_WaitInterrupted(record));
    EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);
    Tcl_ConditionFinalize(&cond);
    Sp_ExclMutexFinalize(&excl);
}

} // namespace
