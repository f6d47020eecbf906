// The counting semaphore primitive, driven from several std::threads: units
// are neither lost nor made up, waiters are served in the order they began
// to wait, and a waiter that times out gives its place up. Waits for another
// thread's progress are bounded spins on the waiting count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/sp_semaphore.h"
#include "unit.h"

namespace {

// Far beyond any wait of these tests, so a lost wake-up fails instead of
// hanging: the acquire returns 0 and the test sees it.
constexpr int longWait = 20000;

// A zero-filled, initialised semaphore, finalized when the test ends.
struct Semaphore {
    explicit Semaphore(int count) { Sp_SemaphoreInit(&sem, count); }
    ~Semaphore() { Sp_SemaphoreFinalize(&sem); }
    Sp_Semaphore sem{};
};

// Acquires in its own thread; the outcome is -1 until the acquire returns.
class Acquirer {
  public:
    Acquirer(Sp_Semaphore *sem, int timeout)
        : thread_([this, sem, timeout] { outcome_ = Sp_SemaphoreAcquire(sem, timeout); })
    {
    }
    ~Acquirer() { thread_.join(); }
    int
    Outcome() const
    {
        return outcome_.load();
    }
    bool
    Done() const
    {
        return outcome_.load() != -1;
    }

  private:
    std::atomic<int> outcome_{-1};
    std::thread thread_;
};

TEST(SpSemaphore, CountsTriesAndRefusesOverflow)
{
    Semaphore s(2);
    EXPECT_EQ(Sp_SemaphoreAcquire(&s.sem, 0), 1);
    EXPECT_EQ(Sp_SemaphoreAcquire(&s.sem, 0), 1);
    EXPECT_EQ(Sp_SemaphoreAcquire(&s.sem, 0), 0); // at once, without waiting
    EXPECT_EQ(Sp_SemaphoreRelease(&s.sem, 0), 1);
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), 0);
    EXPECT_EQ(Sp_SemaphoreRelease(&s.sem, SP_SEM_MAX_COUNT - 1), 1);
    EXPECT_EQ(Sp_SemaphoreRelease(&s.sem, 2), 0); // refused whole, nothing added
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), SP_SEM_MAX_COUNT - 1);
    EXPECT_EQ(Sp_SemaphoreRelease(&s.sem, 1), 1);
    EXPECT_EQ(Sp_SemaphoreRelease(&s.sem, 1), 0);
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), SP_SEM_MAX_COUNT);
    EXPECT_EQ(Sp_SemaphoreWaiting(&s.sem), 0);
}

TEST(SpSemaphore, TimedAcquireWithoutUnitsReturnsZeroAfterItsTime)
{
    Semaphore s(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sp_SemaphoreAcquire(&s.sem, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(Sp_SemaphoreWaiting(&s.sem), 0); // left the queue
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), 0);
}

// Waiters queued one after another get the units one by one in that order;
// a try meanwhile never takes a unit meant for one of them.
TEST(SpSemaphore, WaitersAreServedInTheOrderTheyBeganToWait)
{
    constexpr int waiters = 5;
    Semaphore s(0);
    std::vector<std::unique_ptr<Acquirer>> queue;
    for (int i = 0; i < waiters; i++) {
        queue.push_back(std::make_unique<Acquirer>(&s.sem, longWait));
        ASSERT_TRUE(WaitFor([&] { return Sp_SemaphoreWaiting(&s.sem) == i + 1; }));
    }
    for (int i = 0; i < waiters; i++) {
        ASSERT_EQ(Sp_SemaphoreRelease(&s.sem, 1), 1);
        EXPECT_EQ(Sp_SemaphoreAcquire(&s.sem, 0), 0) << "a late try overtook waiter " << i;
        ASSERT_TRUE(WaitFor([&] { return queue[i]->Done(); })) << "waiter " << i;
        EXPECT_EQ(queue[i]->Outcome(), 1);
        for (int j = i + 1; j < waiters; j++) {
            EXPECT_FALSE(queue[j]->Done()) << "waiter " << j << " served before " << i;
        }
        EXPECT_EQ(Sp_SemaphoreWaiting(&s.sem), waiters - i - 1);
    }
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), 0);
}

// A release of several units wakes as many waiters, the oldest first; what
// is left over stays in the count.
TEST(SpSemaphore, ReleaseOfSeveralUnitsServesAsManyWaiters)
{
    Semaphore s(0);
    std::vector<std::unique_ptr<Acquirer>> queue;
    for (int i = 0; i < 3; i++) {
        queue.push_back(std::make_unique<Acquirer>(&s.sem, longWait));
        ASSERT_TRUE(WaitFor([&] { return Sp_SemaphoreWaiting(&s.sem) == i + 1; }));
    }
    ASSERT_EQ(Sp_SemaphoreRelease(&s.sem, 2), 1);
    EXPECT_EQ(Sp_SemaphoreWaiting(&s.sem), 1);
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), 0);
    ASSERT_TRUE(WaitFor([&] { return queue[0]->Done() && queue[1]->Done(); }));
    EXPECT_FALSE(queue[2]->Done());
    ASSERT_EQ(Sp_SemaphoreRelease(&s.sem, 3), 1);
    ASSERT_TRUE(WaitFor([&] { return queue[2]->Done(); }));
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), 2);
    for (auto &waiter : queue) {
        EXPECT_EQ(waiter->Outcome(), 1);
    }
}

// The middle one of three waiters times out: it leaves the queue without a
// unit, and the next release goes to the one behind it in turn.
TEST(SpSemaphore, AWaiterThatTimesOutGivesItsPlaceUp)
{
    Semaphore s(0);
    Acquirer first(&s.sem, longWait);
    ASSERT_TRUE(WaitFor([&] { return Sp_SemaphoreWaiting(&s.sem) == 1; }));
    Acquirer middle(&s.sem, 200);
    ASSERT_TRUE(WaitFor([&] { return Sp_SemaphoreWaiting(&s.sem) == 2 || middle.Done(); }));
    Acquirer last(&s.sem, longWait);
    ASSERT_TRUE(WaitFor([&] { return middle.Done(); }));
    EXPECT_EQ(middle.Outcome(), 0);
    ASSERT_TRUE(WaitFor([&] { return Sp_SemaphoreWaiting(&s.sem) == 2; }));
    ASSERT_EQ(Sp_SemaphoreRelease(&s.sem, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return first.Done(); }));
    EXPECT_FALSE(last.Done());
    ASSERT_EQ(Sp_SemaphoreRelease(&s.sem, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return last.Done(); }));
    EXPECT_EQ(first.Outcome(), 1);
    EXPECT_EQ(last.Outcome(), 1);
    EXPECT_EQ(Sp_SemaphoreCount(&s.sem), 0);
}

// A waiter whose time runs out while a release is under way: its timed wait
// ends while the test holds the guard, and then the release and the
// waiter's return race for it. Whichever wins, the unit is either taken by
// the waiter or left in the count, never lost.
TEST(SpSemaphore, AGrantMeetingATimeOutIsNeverLost)
{
    for (int round = 0; round < 40; round++) {
        Semaphore s(0);
        Acquirer waiter(&s.sem, 5);
        ASSERT_TRUE(WaitFor([&] { return Sp_SemaphoreWaiting(&s.sem) == 1 || waiter.Done(); }));
        {
            // Queued before now, so its limit ends within 5 ms from here.
            auto limitPassed = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
            MutexGuard hold(&s.sem.guard);
            while (std::chrono::steady_clock::now() < limitPassed) {
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(Sp_SemaphoreRelease(&s.sem, 1), 1);
        ASSERT_TRUE(WaitFor([&] { return waiter.Done(); }));
        EXPECT_EQ(waiter.Outcome() + Sp_SemaphoreCount(&s.sem), 1) << "round " << round;
        EXPECT_EQ(Sp_SemaphoreWaiting(&s.sem), 0);
    }
}

// Producers release units while consumers take them, some waiting without
// a limit worth speaking of and some with limits so short that releases and
// time-outs meet: every unit released is taken exactly once or still in the
// count at the end, none is lost in a time-out and none is made up.
TEST(SpSemaphore, UnitsAreConservedUnderProducersConsumersAndTimeouts)
{
    constexpr int producers = 3;
    constexpr int perProducer = 20000;
    constexpr int patient = 2;
    constexpr int hasty = 4;
    constexpr int total = producers * perProducer;
    Semaphore s(0);
    std::atomic<int> taken{0};
    std::atomic<int> patientFailures{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    // Patient consumers take half of the units, each wait bounded.
    for (int c = 0; c < patient; c++) {
        threads.emplace_back([&] {
            for (int i = 0; i < total / 2 / patient; i++) {
                if (Sp_SemaphoreAcquire(&s.sem, longWait) == 1) {
                    taken++;
                } else {
                    patientFailures++;
                }
            }
        });
    }
    // Hasty consumers try, or wait a millisecond or two, while producers
    // run, up to a share that leaves the patient ones theirs.
    for (int c = 0; c < hasty; c++) {
        threads.emplace_back([&, c] {
            for (int got = 0; got < total / 2 / hasty && producing.load();) {
                if (Sp_SemaphoreAcquire(&s.sem, c % 3) == 1) {
                    taken++;
                    got++;
                }
            }
        });
    }
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; p++) {
        makers.emplace_back([&, p] {
            for (int i = 0; i < perProducer;) {
                int units = 1 + (i + p) % 3;
                units = std::min(units, perProducer - i);
                EXPECT_EQ(Sp_SemaphoreRelease(&s.sem, units), 1);
                i += units;
            }
        });
    }
    for (std::thread &maker : makers) {
        maker.join();
    }
    producing = false;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(patientFailures.load(), 0);
    EXPECT_EQ(Sp_SemaphoreWaiting(&s.sem), 0);
    EXPECT_EQ(taken.load() + Sp_SemaphoreCount(&s.sem), total);
    EXPECT_GE(taken.load(), total / 2);
}

} // namespace
