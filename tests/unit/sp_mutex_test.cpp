// The exclusive, recursive and read-write mutex primitives, driven from
// several std::threads. Waits for another thread's progress are bounded
// spins on observable state (waiting counters, conditions created by a wait).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/sp_mutex.h"
#include "unit.h"

namespace {

unsigned
WaitingWriters(Sp_RwMutex *rw)
{
    MutexGuard guard(&rw->head.guard);
    return rw->waitingWriters;
}

unsigned
WaitingReaders(Sp_RwMutex *rw)
{
    MutexGuard guard(&rw->head.guard);
    return rw->waitingReaders;
}

// A waiter that stopped spinning marks the mutex contended before it sleeps.
bool
RecHasSleeper(Sp_RecMutex *rec)
{
    return rec->state.load() == SP_REC_CONTENDED;
}

TEST(SpMutex, NeverCreatedSlot)
{
    Sp_ExclMutex *excl = nullptr;
    Sp_RecMutex *rec = nullptr;
    Sp_RwMutex *rw = nullptr;
    struct Case {
        const char *name;
        std::function<int()> op;
    };
    std::vector<Case> cases = {
        {"excl unlock", [&] { return Sp_ExclMutexUnlock(&excl); }},
        {"excl islocked", [&] { return Sp_ExclMutexIsLocked(&excl); }},
        {"rec unlock", [&] { return Sp_RecMutexUnlock(&rec); }},
        {"rec islocked", [&] { return Sp_RecMutexIsLocked(&rec); }},
        {"rw unlock", [&] { return Sp_RwMutexUnlock(&rw); }},
        {"rw islocked", [&] { return Sp_RwMutexIsLocked(&rw); }},
        {"null record", [&] { return Sp_MutexIsLockedBy(nullptr, Tcl_GetCurrentThread()); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(), 0) << c.name;
    }
    Sp_ExclMutexFinalize(&excl);
    Sp_RecMutexFinalize(&rec);
    Sp_RwMutexFinalize(&rw);
    EXPECT_EQ(excl, nullptr);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(rw, nullptr);
}

TEST(SpMutex, ExclusiveRelockByHolderReturnsZero)
{
    Sp_ExclMutex *excl = nullptr;
    ASSERT_EQ(Sp_ExclMutexLock(&excl), 1);
    ASSERT_NE(excl, nullptr);
    EXPECT_EQ(Sp_ExclMutexLock(&excl), 0);  // at once, without blocking
    EXPECT_EQ(Sp_ExclMutexIsLocked(&excl), 1);
    EXPECT_EQ(Sp_MutexIsLockedBy(excl, Tcl_GetCurrentThread()), 1);
    EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);  // held once only
    EXPECT_EQ(Sp_ExclMutexIsLocked(&excl), 0);
    EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 0);
    Sp_ExclMutexFinalize(&excl);
}

TEST(SpMutex, ExclusiveBlocksOtherThreadUntilUnlock)
{
    Sp_ExclMutex *excl = nullptr;
    ASSERT_EQ(Sp_ExclMutexLock(&excl), 1);
    std::atomic<bool> started{false}, acquired{false};
    std::atomic<int> foreignUnlock{-1};
    std::thread other([&] {
        foreignUnlock = Sp_ExclMutexUnlock(&excl);  // not the holder: refused
        started = true;
        EXPECT_EQ(Sp_ExclMutexLock(&excl), 1);
        acquired = true;
        EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    EXPECT_EQ(foreignUnlock, 0);
    EXPECT_EQ(Sp_MutexIsLockedBy(excl, Tcl_GetCurrentThread()), 1);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(Sp_ExclMutexIsLocked(&excl), 0);
    Sp_ExclMutexFinalize(&excl);
}

TEST(SpMutex, ExclusiveCondWaitReleasesAndRetakes)
{
    Sp_ExclMutex *excl = nullptr;
    Tcl_Condition cond = nullptr;
    Tcl_Time limit = {0, 20000};
    EXPECT_EQ(Sp_ExclMutexCondWait(&excl, &cond, &limit), 0);  // never created
    ASSERT_EQ(Sp_ExclMutexLock(&excl), 1);

    // While the holder waits, another thread can take and free the mutex;
    // the waiter holds it again when the wait returns.
    std::atomic<int> otherLock{-1};
    std::thread other([&] {
        otherLock = Sp_ExclMutexLock(&excl);
        EXPECT_EQ(Sp_MutexIsLockedBy(excl, Tcl_GetCurrentThread()), 1);
        Tcl_ConditionNotify(&cond);
        EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);
    });
    while (otherLock != 1) {  // each wait is bounded by its limit
        ASSERT_EQ(Sp_ExclMutexCondWait(&excl, &cond, &limit), 1);
        EXPECT_EQ(Sp_MutexIsLockedBy(excl, Tcl_GetCurrentThread()), 1);
    }
    other.join();
    EXPECT_EQ(Sp_ExclMutexUnlock(&excl), 1);
    std::thread foreign([&] { EXPECT_EQ(Sp_ExclMutexCondWait(&excl, &cond, &limit), 0); });
    foreign.join();
    Tcl_ConditionFinalize(&cond);
    Sp_ExclMutexFinalize(&excl);
}

TEST(SpMutex, RecursiveCountsAndBlocksOthersUntilLastUnlock)
{
    Sp_RecMutex *rec = nullptr;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Sp_RecMutexLock(&rec), 1);
    }
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(Sp_MutexIsLockedBy(rec, Tcl_GetCurrentThread()), 0);
        EXPECT_EQ(Sp_RecMutexLock(&rec), 1);
        acquired = true;
        EXPECT_EQ(Sp_MutexIsLockedBy(rec, Tcl_GetCurrentThread()), 1);
        EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return RecHasSleeper(rec); }));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
        EXPECT_FALSE(acquired) << "got the mutex after " << i + 1 << " unlocks";
        EXPECT_EQ(Sp_MutexIsLockedBy(rec, Tcl_GetCurrentThread()), 1);
    }
    EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(Sp_RecMutexIsLocked(&rec), 0);
    EXPECT_EQ(Sp_RecMutexUnlock(&rec), 0);
    Sp_RecMutexFinalize(&rec);
}

// Waiters queue while the holder keeps the mutex: the first sleeps on the
// lock word, the others on the queue. Each release of the holder's last
// level lets exactly one of them in at a time, and every one gets its turn
// (a lost wake-up would leave a thread asleep with the mutex free).
TEST(SpMutex, RecursiveQueuedSleepersAllGetTheirTurn)
{
    constexpr int waiters = 5;
    Sp_RecMutex *rec = nullptr;
    ASSERT_EQ(Sp_RecMutexLock(&rec), 1);
    std::atomic<int> inside{0};
    std::atomic<int> done{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < waiters; t++) {
        threads.emplace_back([&] {
            EXPECT_EQ(Sp_RecMutexLock(&rec), 1);
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            // A level of its own inside: the turn passes on only at the last.
            EXPECT_EQ(Sp_RecMutexLock(&rec), 1);
            std::this_thread::yield();
            EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
            inside.fetch_sub(1);
            EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
            done++;
        });
    }
    // All queued; the first sleeps on the lock word, the rest on the queue.
    ASSERT_TRUE(WaitFor([&] {
        return rec->nextTicket.load() - rec->serving.load() == unsigned(waiters) &&
               rec->parked.load() == waiters - 1 && RecHasSleeper(rec);
    }));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    // A thread left asleep fails here; it could never be joined.
    ASSERT_TRUE(WaitFor([&] { return done == waiters; }));
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(rec->parked.load(), 0);
    EXPECT_EQ(rec->nextTicket.load(), rec->serving.load());
    EXPECT_EQ(Sp_RecMutexIsLocked(&rec), 0);
    Sp_RecMutexFinalize(&rec);
}

// Another thread gives back the holder's levels one at a time; the last one
// frees the mutex for anyone, the holder included.
TEST(SpMutex, RecursiveUnlockFromAnotherThreadReleasesOneLevel)
{
    Sp_RecMutex *rec = nullptr;
    ASSERT_EQ(Sp_RecMutexLock(&rec), 1);
    ASSERT_EQ(Sp_RecMutexLock(&rec), 1);
    Tcl_ThreadId holder = Tcl_GetCurrentThread();
    std::thread([&] {
        EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
        EXPECT_EQ(Sp_MutexIsLockedBy(rec, holder), 1);
    }).join();
    EXPECT_EQ(Sp_MutexIsLockedBy(rec, holder), 1);
    std::thread([&] {
        EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
        EXPECT_EQ(Sp_RecMutexIsLocked(&rec), 0);
        EXPECT_EQ(Sp_RecMutexUnlock(&rec), 0);
        EXPECT_EQ(Sp_RecMutexLock(&rec), 1);
        EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    }).join();
    EXPECT_EQ(Sp_RecMutexLock(&rec), 1);
    EXPECT_EQ(Sp_MutexIsLockedBy(rec, holder), 1);
    EXPECT_EQ(Sp_RecMutexUnlock(&rec), 1);
    EXPECT_EQ(Sp_RecMutexIsLocked(&rec), 0);
    Sp_RecMutexFinalize(&rec);
}

// Many threads race to create the record of one fresh slot and then count
// under it: exactly one record is made and no increment is lost.
TEST(SpMutex, RecursiveConcurrentFirstUseExcludes)
{
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    Sp_RecMutex *rec = nullptr;
    long counter = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < rounds; i++) {
                Sp_RecMutexLock(&rec);
                Sp_RecMutexLock(&rec);
                long seen = counter;
                counter = seen + 1;
                Sp_RecMutexUnlock(&rec);
                Sp_RecMutexUnlock(&rec);
            }
        });
    }
    go = true;
    for (std::thread &w : workers) {
        w.join();
    }
    EXPECT_EQ(counter, long(threads) * rounds);
    EXPECT_EQ(Sp_RecMutexIsLocked(&rec), 0);
    Sp_RecMutexFinalize(&rec);
}

TEST(SpMutex, ExclusiveConcurrentCountingExcludes)
{
    constexpr int threads = 6;
    constexpr int rounds = 2000;
    Sp_ExclMutex *excl = nullptr;
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                ASSERT_EQ(Sp_ExclMutexLock(&excl), 1);
                counter++;
                ASSERT_EQ(Sp_ExclMutexUnlock(&excl), 1);
            }
        });
    }
    for (std::thread &w : workers) {
        w.join();
    }
    EXPECT_EQ(counter, long(threads) * rounds);
    Sp_ExclMutexFinalize(&excl);
}

// Two readers share the lock; a writer waits for both; a reader arriving
// while the writer waits gets in only after the writer.
TEST(SpMutex, ReadWriteWritersPreferred)
{
    Sp_RwMutex *rw = nullptr;
    std::mutex orderLock;
    std::vector<std::string> order;
    auto record = [&](const char *what) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.emplace_back(what);
    };
    std::atomic<int> readers{0};
    std::atomic<bool> releaseReaders{false};
    std::vector<std::thread> first;
    for (int i = 0; i < 2; i++) {
        first.emplace_back([&] {
            EXPECT_EQ(Sp_RwMutexRLock(&rw), 1);
            readers++;
            EXPECT_TRUE(WaitFor([&] { return releaseReaders.load(); }));
            record("reader");
            EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
        });
    }
    ASSERT_TRUE(WaitFor([&] { return readers == 2; }));  // both hold it at once
    EXPECT_EQ(Sp_RwMutexIsLocked(&rw), 1);

    std::thread writer([&] {
        EXPECT_EQ(Sp_RwMutexWLock(&rw), 1);
        record("writer");
        EXPECT_EQ(Sp_MutexIsLockedBy(rw, Tcl_GetCurrentThread()), 1);
        EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return WaitingWriters(rw) == 1; }));
    std::thread late([&] {
        EXPECT_EQ(Sp_RwMutexRLock(&rw), 1);
        record("late reader");
        EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return WaitingReaders(rw) == 1; }));
    releaseReaders = true;
    for (std::thread &t : first) {
        t.join();
    }
    writer.join();
    late.join();
    EXPECT_EQ(order, (std::vector<std::string>{"reader", "reader", "writer", "late reader"}));
    EXPECT_EQ(Sp_RwMutexIsLocked(&rw), 0);
    Sp_RwMutexFinalize(&rw);
}

TEST(SpMutex, ReadWriteWriteHolderRequests)
{
    Sp_RwMutex *rw = nullptr;
    ASSERT_EQ(Sp_RwMutexWLock(&rw), 1);
    EXPECT_EQ(Sp_RwMutexRLock(&rw), 0);
    EXPECT_EQ(Sp_RwMutexWLock(&rw), 0);
    EXPECT_EQ(Sp_MutexIsLockedBy(rw, Tcl_GetCurrentThread()), 1);
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);  // one unlock frees the write lock
    EXPECT_EQ(Sp_RwMutexIsLocked(&rw), 0);
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 0);
    Sp_RwMutexFinalize(&rw);
}

// A reader asking for the write lock is refused instead of waiting for
// itself; asking to read again while a writer waits is let in.
TEST(SpMutex, ReadWriteReadHolderRequests)
{
    Sp_RwMutex *rw = nullptr;
    ASSERT_EQ(Sp_RwMutexRLock(&rw), 1);
    EXPECT_EQ(Sp_RwMutexWLock(&rw), SP_RW_READ_HELD);
    EXPECT_EQ(Sp_RwMutexIsLocked(&rw), 1);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(Sp_RwMutexWLock(&rw), 1);
        written = true;
        EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return WaitingWriters(rw) == 1; }));
    EXPECT_EQ(Sp_RwMutexRLock(&rw), 1);
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    EXPECT_FALSE(written);  // still one read lock out
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    writer.join();
    EXPECT_TRUE(written);
    // After giving back all read locks the thread may write.
    EXPECT_EQ(Sp_RwMutexWLock(&rw), 1);
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    Sp_RwMutexFinalize(&rw);
}

TEST(SpMutex, ReadWriteUnlockFromAnotherThread)
{
    // Read locks are not tied to a thread: another thread may give one back,
    // and the owner's bookkeeping follows, so it may then write.
    Sp_RwMutex *rw = nullptr;
    ASSERT_EQ(Sp_RwMutexRLock(&rw), 1);
    std::thread other([&] { EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1); });
    other.join();
    EXPECT_EQ(Sp_RwMutexIsLocked(&rw), 0);
    EXPECT_EQ(Sp_RwMutexWLock(&rw), 1);
    EXPECT_EQ(Sp_RwMutexUnlock(&rw), 1);
    Sp_RwMutexFinalize(&rw);
}

} // namespace
