// The pool model seen from C: the limits tpool::create settles on and the
// workers it starts, surplus workers idling out, holds keeping a pool alive
// while other threads find and release it, one wake-up reaching every
// thread that sleeps on a pool, a sleep that its time limit ends, and the
// lookup of queued jobs that tpool::cancel makes. Waits for other threads
// are bounded spins.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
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

// Pools are created and released one after another while other threads
// find them. In each round every finder first finds the pool and keeps its
// hold; only then is the pool released and torn down, while the finders
// keep looking it up. The held record must stay usable through and after
// the release (a fault here shows as a use after free under the
// sanitizers), and each lookup made meanwhile finds either that pool, still
// live, or nothing; once the release is done it finds nothing.
TEST(TpoolModel, FoundPoolOutlivesAConcurrentRelease)
{
    constexpr int finderCount = 3;
    constexpr int rounds = 500;
    // The rounds' hand-over. Every wait on changed has a bound, so a finder
    // that falls behind fails the test instead of hanging it.
    struct Step {
        std::mutex mutex;
        std::condition_variable changed;
        TpoolRecord *pool = nullptr;  // this round's pool
        int round = 0;
        int holding = 0;   // finders holding this round's pool
        int finished = 0;  // finders done with it
        bool stop = false;
        bool Await(std::unique_lock<std::mutex> &lock, const std::function<bool()> &done)
        {
            return changed.wait_for(lock, unitWaitBound, done);
        }
    } step;
    std::atomic<int> released{0};  // the last round whose pool was released
    std::atomic<long> missed{0};   // the registered pool not found
    std::atomic<long> wrong{0};    // a lookup found some other pool
    std::atomic<long> stale{0};    // found after its release was done
    std::atomic<long> notTornDown{0};
    std::vector<std::thread> finders;
    for (int t = 0; t < finderCount; t++) {
        finders.emplace_back([&] {
            int seen = 0;
            for (;;) {
                TpoolRecord *expected = nullptr;
                {
                    std::unique_lock<std::mutex> lock(step.mutex);
                    if (!step.Await(lock, [&] { return step.stop || step.round > seen; }) ||
                        step.stop) {
                        break;
                    }
                    seen = step.round;
                    expected = step.pool;
                }
                char handle[TPOOL_HANDLE_SIZE];
                Tpool_FormatHandle(expected, handle);
                TpoolRecord *pool = Tpool_FindPool(nullptr, handle);
                if (pool != expected) {
                    missed++;
                }
                {
                    std::lock_guard<std::mutex> lock(step.mutex);
                    step.holding++;
                }
                step.changed.notify_all();
                while (released.load() < seen) {
                    TpoolRecord *again = Tpool_FindPool(nullptr, handle);
                    if (again != nullptr) {
                        if (again != expected) {
                            wrong++;
                        }
                        Tpool_Unuse(again);
                    }
                    std::this_thread::yield();
                }
                if (TpoolRecord *after = Tpool_FindPool(nullptr, handle); after != nullptr) {
                    stale++;
                    Tpool_Unuse(after);
                }
                if (pool != nullptr) {
                    {
                        MutexGuard guard(&pool->mutex);
                        if (!pool->tearDown) {
                            notTornDown++;
                        }
                        pool->lastJobId++;
                    }
                    Tpool_Unuse(pool);
                }
                {
                    std::lock_guard<std::mutex> lock(step.mutex);
                    step.finished++;
                }
                step.changed.notify_all();
            }
            Tcl_FinalizeThread();
        });
    }
    bool inStep = true;
    for (int i = 1; i <= rounds && inStep; i++) {
        TpoolRecord *pool = Tpool_NewPool(0, 1, 0, nullptr, nullptr, 0);
        Tpool_Register(pool);
        std::unique_lock<std::mutex> lock(step.mutex);
        step.pool = pool;
        step.holding = 0;
        step.finished = 0;
        step.round = i;
        step.changed.notify_all();
        inStep = step.Await(lock, [&] { return step.holding == finderCount; });
        lock.unlock();
        int count = 0;
        {
            MutexGuard guard(&tpoolListMutex);
            count = Tpool_Release(pool);
        }
        EXPECT_EQ(count, 0);
        Tpool_TearDown(pool);
        // The finders' holds alone keep the record now; the last one frees
        // it. Set even when a finder fell behind, so that none spins on.
        released.store(i);
        lock.lock();
        inStep = step.Await(lock, [&] { return step.finished == finderCount; }) && inStep;
    }
    EXPECT_TRUE(inStep) << "a finder fell behind in round " << step.round;
    {
        std::lock_guard<std::mutex> lock(step.mutex);
        step.stop = true;
    }
    step.changed.notify_all();
    for (std::thread &t : finders) {
        t.join();
    }
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(notTornDown.load(), 0);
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

// tpool::cancel finds a queued job by its id, and id 0 the newest queued
// detached job, without walking the queue: the lists and the table that
// stand in for the walk must follow every way a job leaves the queue (taken
// by a worker from the head, cancelled from anywhere) and give what the
// walk from the newest job gave.
// The test holds the pool's mutex throughout, as every caller of the lookup does.
TEST(TpoolModel, QueuedJobsAreFoundAsTheWalkFoundThem) NO_THREAD_SAFETY_ANALYSIS
{
    TpoolRecord *pool = Tpool_NewPool(0, 1, 0, nullptr, nullptr, 0);
    pool->mutex.Lock();
    // Oldest first: detached jobs a, b, c between jobs 1 and 2.
    const char *names[] = {"a", "1", "b", "2", "c"};
    TpoolJob *jobs[5];
    for (int i = 0; i < 5; i++) {
        auto *job = reinterpret_cast<TpoolJob *>(Tcl_Alloc(sizeof(TpoolJob)));
        std::memset(static_cast<void *>(job), 0, sizeof(*job));
        job->id = std::atoi(names[i]);
        job->detached = job->id == 0;
        if (!job->detached) {
            int isNew = 0;
            Tcl_SetHashValue(Tcl_CreateHashEntry(&pool->pendingJobs,
                                                 reinterpret_cast<char *>(intptr_t{job->id}), &isNew),
                             job);
        }
        Tpool_QueueJob(job, pool);
        jobs[i] = job;
    }
    auto found = [&](int id) NO_THREAD_SAFETY_ANALYSIS -> std::string {
        TpoolJob *job = Tpool_FindQueuedJob(pool, id);
        for (int i = 0; i < 5; i++) {
            if (jobs[i] == job) {
                return names[i];
            }
        }
        return job == nullptr ? "none" : "stranger";
    };
    struct Step {
        const char *leaves;  // "take": a worker takes the head; else a name unlinked
        const char *zero, *one, *two;
    };
    const Step steps[] = {
        {"", "c", "1", "2"},
        {"c", "b", "1", "2"},     // the newest detached job cancelled
        {"take", "b", "1", "2"},  // a, the oldest, taken: b stays the newest
        {"take", "b", "none", "2"},  // job 1 runs: pending, no longer queued
        {"b", "none", "none", "2"},
        {"2", "none", "none", "none"},
    };
    for (const Step &step : steps) {
        if (std::strcmp(step.leaves, "take") == 0) {
            ASSERT_NE(Tpool_TakeJob(pool), nullptr);
        } else if (*step.leaves != '\0') {
            for (int i = 0; i < 5; i++) {
                if (std::strcmp(names[i], step.leaves) == 0) {
                    Tpool_UnlinkJob(jobs[i], pool);
                }
            }
        }
        EXPECT_EQ(found(0), step.zero) << "after " << step.leaves;
        EXPECT_EQ(found(1), step.one) << "after " << step.leaves;
        EXPECT_EQ(found(2), step.two) << "after " << step.leaves;
        EXPECT_EQ(found(3), "none");
    }
    EXPECT_EQ(pool->queueHead, nullptr);
    EXPECT_EQ(pool->detachedHead, nullptr);
    EXPECT_EQ(pool->detachedTail, nullptr);
    // A detached job queued into the emptied lists is found again.
    Tpool_QueueJob(jobs[0], pool);
    EXPECT_EQ(found(0), "a");
    Tpool_UnlinkJob(jobs[0], pool);
    for (TpoolJob *job : jobs) {
        Tpool_FreeJob(job);
    }
    Tcl_DeleteHashTable(&pool->pendingJobs);
    Tcl_InitHashTable(&pool->pendingJobs, TCL_ONE_WORD_KEYS);
    pool->mutex.Unlock();
    Tpool_Unuse(pool);
}

} // namespace
