// The pool model seen from C: the limits tpool::create settles on and the
// workers it starts, surplus workers idling out, holds keeping a pool alive
// while other threads find and release it, one wake-up reaching every
// thread that sleeps on a pool, and a sleep that its time limit ends. Waits
// for other threads are bounded spins.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pool/tpool_int.h"
#include "unit.h"

namespace {

struct Counts {
    int minWorkers, maxWorkers, idleTime, numWorkers;
};

Counts
CountsOf(TpoolRecord *pool)
{
    MutexGuard guard(&pool->mutex);
    return {pool->minWorkers, pool->maxWorkers, pool->idleTime, pool->numWorkers};
}

struct LimitCase {
    const char *options;
    Counts expected;
};

TEST(TpoolModel, CreateSettlesLimitsAndStartsTheMinimum)
{
    const LimitCase cases[] = {
        {"", {0, 4, 0, 0}},
        {"-minworkers 3 -maxworkers 2", {3, 3, 0, 3}},
        {"-maxworkers -1", {0, 4, 0, 0}},
        {"-maxworkers 0", {0, 4, 0, 0}},
        {"-minworkers -2 -maxworkers 1", {0, 1, 0, 0}},
        {"-minworkers 2 -idletime 5", {2, 4, 5, 2}},
        {"-idletime -3", {0, 4, 0, 0}},
        {"-minworkers 1 -minworkers 2", {2, 4, 0, 2}},
        {"-minworkers -2147483648 -maxworkers 2147483647 -idletime 2147483647",
         {0, INT_MAX, INT_MAX, 0}},
        {"-idletime -2147483648", {0, 4, 0, 0}},
    };
    for (const LimitCase &c : cases) {
        std::string handle = EvalOk(std::string("tpool::create ") + c.options);
        TpoolRecord *pool = Tpool_FindPool(nullptr, handle.c_str());
        ASSERT_NE(pool, nullptr) << c.options;
        Counts got = CountsOf(pool);
        EXPECT_EQ(got.minWorkers, c.expected.minWorkers) << c.options;
        EXPECT_EQ(got.maxWorkers, c.expected.maxWorkers) << c.options;
        EXPECT_EQ(got.idleTime, c.expected.idleTime) << c.options;
        EXPECT_EQ(got.numWorkers, c.expected.numWorkers) << c.options;
        Tpool_Unuse(pool);
        EXPECT_EQ(EvalOk("tpool::release " + handle), "0");
        EXPECT_EQ(Tpool_FindPool(nullptr, handle.c_str()), nullptr);
    }
}

TEST(TpoolModel, SurplusWorkersIdleOutDownToTheMinimum)
{
    std::string handle = EvalOk("tpool::create -minworkers 1 -maxworkers 3 -idletime 1");
    TpoolRecord *pool = Tpool_FindPool(nullptr, handle.c_str());
    ASSERT_NE(pool, nullptr);
    // Each -nowait post below the maximum starts a worker.
    for (int i = 0; i < 2; i++) {
        EvalOk("tpool::post -nowait " + handle + " {after 100}");
    }
    EXPECT_EQ(CountsOf(pool).numWorkers, 3);
    EXPECT_TRUE(WaitFor([&] { return CountsOf(pool).numWorkers == 1; }));
    Tpool_Unuse(pool);
    EvalOk("tpool::release " + handle);
}

// A job queued for the one idle worker just as that worker's idle period
// runs out must still run. The worker's timed wait expires while this test
// holds the pool's lock; by the time it gets the lock back a job is queued,
// and it has to take that job rather than leave it with no worker.
TEST(TpoolModel, JobQueuedAtTheIdleLimitStillRuns)
{
    EvalOk("tsv::set tpoolIdleLimit ran 0");
    std::string handle = EvalOk("tpool::create -minworkers 0 -maxworkers 1 -idletime 1");
    TpoolRecord *pool = Tpool_FindPool(nullptr, handle.c_str());
    ASSERT_NE(pool, nullptr);
    EvalOk("tpool::wait " + handle + " [tpool::post " + handle + " {}]");
    ASSERT_TRUE(WaitFor([&] {
        MutexGuard guard(&pool->mutex);
        return pool->idleWorkers == 1;
    }));
    {
        MutexGuard guard(&pool->mutex);
        ASSERT_EQ(pool->idleWorkers, 1);
        // Not a wait for a condition: the lock must be held past the idle
        // limit of one second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        auto *job = reinterpret_cast<TpoolJob *>(Tcl_Alloc(sizeof(TpoolJob)));
        std::memset(static_cast<void *>(job), 0, sizeof(*job));
        job->detached = 1;
        job->script = Thr_CopyString("tsv::set tpoolIdleLimit ran 1");
        job->scriptLength = static_cast<int>(std::strlen(job->script));
        Tpool_QueueJob(job, pool);
        Tcl_ConditionNotify(&pool->cond);
    }
    EXPECT_TRUE(WaitFor([&] { return EvalOk("tsv::get tpoolIdleLimit ran") == "1"; }));
    Tpool_Unuse(pool);
    EvalOk("tpool::release " + handle);
    EvalOk("tsv::unset tpoolIdleLimit");
}

// One thread keeps creating and releasing pools while others find them and
// use the record; the hold taken by Tpool_FindPool must keep it alive (a
// fault here shows as a use after free under the sanitizers).
TEST(TpoolModel, FoundPoolOutlivesAConcurrentRelease)
{
    // Handles are formatted while their pool is alive and published by
    // number: a finder never touches a record it has not found.
    constexpr int rounds = 3000;
    std::vector<std::array<char, TPOOL_HANDLE_SIZE>> handles(rounds);
    std::atomic<int> latest{0};
    std::atomic<bool> stop{false};
    std::atomic<long> found{0};
    std::vector<std::thread> finders;
    for (int t = 0; t < 3; t++) {
        finders.emplace_back([&] {
            while (!stop.load()) {
                int published = latest.load(std::memory_order_acquire);
                if (published == 0) {
                    continue;
                }
                TpoolRecord *pool = Tpool_FindPool(nullptr, handles[published - 1].data());
                if (pool != nullptr) {
                    {
                        MutexGuard guard(&pool->mutex);
                        pool->lastJobId++;
                    }
                    found++;
                    Tpool_Unuse(pool);
                }
            }
            Tcl_FinalizeThread();
        });
    }
    for (int i = 0; i < rounds; i++) {
        TpoolRecord *pool = Tpool_NewPool(0, 1, 0, nullptr, nullptr, 0);
        Tpool_Register(pool);
        Tpool_FormatHandle(pool, handles[i].data());
        latest.store(i + 1, std::memory_order_release);
        int count = 0;
        {
            MutexGuard guard(&tpoolListMutex);
            count = Tpool_Release(pool);
        }
        ASSERT_EQ(count, 0);
        Tpool_TearDown(pool);
    }
    stop.store(true);
    for (std::thread &t : finders) {
        t.join();
    }
    EXPECT_GT(found.load(), 0);
}

// Several threads sleep on one pool waiting for the same change; one
// Tpool_WakeAll after the change must bring every one of them back.
TEST(TpoolModel, OneWakeReachesEverySleeper)
{
    TpoolRecord *pool = Tpool_NewPool(0, 1, 0, nullptr, nullptr, 0);
    constexpr int sleepers = 4;
    std::atomic<int> asleep{0};
    std::atomic<int> awake{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < sleepers; t++) {
        threads.emplace_back([&] {
            // An interpreter sets up the thread's notifier, which the
            // wake-up events need.
            Tcl_Interp *interp = Tcl_CreateInterp();
            {
                MutexGuard guard(&pool->mutex);
                asleep++;
                while (pool->lastJobId == 0) {
                    Tpool_Sleep(pool);
                }
            }
            awake++;
            Tcl_DeleteInterp(interp);
            Tcl_FinalizeThread();
        });
    }
    auto linked = [&] {
        MutexGuard guard(&pool->mutex);
        int n = 0;
        for (TpoolSleeper *s = pool->sleepersHead; s != nullptr; s = s->nextPtr) {
            n++;
        }
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return asleep.load() == sleepers && linked() == sleepers; }));
    {
        MutexGuard guard(&pool->mutex);
        pool->lastJobId = 1;
        Tpool_WakeAll(pool);
    }
    bool allAwake = WaitFor([&] { return awake.load() == sleepers; });
    EXPECT_TRUE(allAwake);
    while (!allAwake && awake.load() < sleepers) {
        // Do not leave a thread asleep for good when the wake-up is faulty.
        MutexGuard guard(&pool->mutex);
        Tpool_WakeAll(pool);
        allAwake = awake.load() == sleepers;
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(linked(), 0);
    Tpool_Unuse(pool);
}

// A sleep with a time limit ends with nothing to wake it, and takes its
// sleeper off the pool's list: a later wake-up must not reach a frame that
// is gone. A limit of 0 still sleeps once, and returns at once.
TEST(TpoolModel, LimitedSleepEndsUnwokenAndUnlinked)
{
    TpoolRecord *pool = Tpool_NewPool(0, 1, 0, nullptr, nullptr, 0);
    for (Tcl_WideInt ms : {Tcl_WideInt{0}, Tcl_WideInt{30}}) {
        const Thr_Deadline deadline = Thr_DeadlineIn(ms);
        {
            MutexGuard guard(&pool->mutex);
            Tpool_Sleep(pool, &deadline);
            EXPECT_EQ(pool->sleepersHead, nullptr) << ms;
            EXPECT_EQ(pool->sleepersTail, nullptr) << ms;
            Tpool_WakeAll(pool);
        }
        EXPECT_TRUE(Thr_DeadlinePassed(deadline)) << ms;
    }
    // A wake-up queued for this thread is served by its loop: drain it.
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
    Tpool_Unuse(pool);
}

} // namespace
