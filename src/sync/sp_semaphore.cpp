// Counting semaphores with first-come, first-served waiters: a release hands
// its units straight to the waiters at the head of the queue instead of
// adding them to the count, so a thread that arrives later cannot take a unit
// meant for one already waiting. Lock: the record's guard, for a few steps
// and across the waits; inside it only Tcl's leaf locks (creating and
// notifying a waiter's condition).
#include <chrono>

#include "sync/sp_semaphore.h"

namespace {

using SpSemClock = std::chrono::steady_clock;

// Every waiter in sem's queue belongs to sem; says so to the analysis.
void
Sp_SemAssertOwn(Sp_Semaphore *sem, Sp_SemWaiter *waiter) REQUIRES(sem->guard)
    ASSERT_CAPABILITY(waiter->sem->guard)
{
    (void)sem;
    (void)waiter;
}

void
Sp_SemEnqueue(Sp_Semaphore *sem, Sp_SemWaiter *waiter) REQUIRES(sem->guard)
{
    Sp_SemAssertOwn(sem, waiter);
    waiter->granted = 0;
    waiter->next = nullptr;
    if (sem->tail != nullptr) {
        Sp_SemAssertOwn(sem, sem->tail);
        sem->tail->next = waiter;
    } else {
        sem->head = waiter;
    }
    sem->tail = waiter;
    sem->waiting++;
}

// Takes a waiter that gives up out of the queue; the units stay as they are
// (none, while anyone waits), so its place passes to the one behind it.
void
Sp_SemUnlink(Sp_Semaphore *sem, Sp_SemWaiter *waiter) REQUIRES(sem->guard)
{
    Sp_SemWaiter *previous = nullptr;
    for (Sp_SemWaiter *w = sem->head; w != nullptr; previous = w, w = w->next) {
        Sp_SemAssertOwn(sem, w);
        if (w != waiter) {
            continue;
        }
        if (previous != nullptr) {
            Sp_SemAssertOwn(sem, previous);
            previous->next = w->next;
        } else {
            sem->head = w->next;
        }
        if (sem->tail == w) {
            sem->tail = previous;
        }
        sem->waiting--;
        return;
    }
}

// Queues the caller and waits until a release grants it a unit (1) or, with
// a limit, until the limit has passed without one (0). The guard is free for
// other threads during each wait and held again after it.
// A wait a cancel may end (record not null) leaves the queue when an
// interrupt comes before its unit: SP_LOCK_INTERRUPTED.
int
Sp_SemWait(Sp_Semaphore *sem, Sp_SemWaiter *self, int timeout, const Thr_WaitRecord *record)
    REQUIRES(sem->guard)
{
    Sp_SemAssertOwn(sem, self);
    Sp_SemEnqueue(sem, self);
    const SpSemClock::time_point deadline =
        SpSemClock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    // Woken by the release that grants this waiter its unit (it notifies
    // with the guard held, after setting granted), or by the limit; a wake-up
    // without either just waits again. Time is measured on the steady clock,
    // so a change of the wall clock neither ends the wait early nor stretches it.
    // A cancel notifies the condition too.
    while (!self->granted) {
        if (record != nullptr && Thr_WaitInterrupted(record)) {
            Sp_SemUnlink(sem, self);
            return SP_LOCK_INTERRUPTED;
        }
        if (timeout == SP_SEM_FOREVER) {
            sem->guard.Wait(&self->cond);
            continue;
        }
        long long left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - SpSemClock::now())
                .count();
        if (left <= 0) {
            Sp_SemUnlink(sem, self);
            return 0;
        }
        const Tcl_Time limit = {static_cast<long>(left / 1000000),
                                static_cast<long>(left % 1000000)};
        sem->guard.Wait(&self->cond, &limit);
    }
    return 1;
}

} // namespace

void
Sp_SemaphoreInit(Sp_Semaphore *sem, int count)
{
    MutexGuard guard(&sem->guard);
    sem->count = count;
}

int
Sp_SemaphoreAcquire(Sp_Semaphore *sem, int timeout, Sp_LockWait *wait)
{
    Sp_SemWaiter self{};
    self.sem = sem;
    int taken = 0;
    const bool tracked = wait != nullptr;
    {
        MutexGuard guard(&sem->guard);
        // Free units mean nobody waits: take one at once.
        if (sem->count > 0) {
            sem->count--;
            return 1;
        }
        if (timeout == 0) {
            return 0;
        }
        if (!tracked) {
            taken = Sp_SemWait(sem, &self, timeout, nullptr);
        }
    }
    if (tracked) {
        // The frame is opened with the guard free (a cancel takes the
        // record's lock, then the guard); units that came meanwhile are
        // looked for again.
        Thr_WaitFrame frame;
        Sp_BeginLockWait(wait, &frame, &sem->guard, &self.cond);
        {
            MutexGuard guard(&sem->guard);
            if (sem->count > 0) {
                sem->count--;
                taken = 1;
            } else {
                taken = Sp_SemWait(sem, &self, timeout, wait->record);
            }
        }
        Thr_WaitEnd(wait->record, &frame);
    }
    // Out of the queue, so no release reaches the condition any more; the
    // wait created it.
    Tcl_ConditionFinalize(&self.cond);
    return taken;
}

int
Sp_SemaphoreRelease(Sp_Semaphore *sem, int count)
{
    MutexGuard guard(&sem->guard);
    if (count > SP_SEM_MAX_COUNT - sem->count) {
        return 0;
    }
    sem->count += count;
    while (sem->count > 0 && sem->head != nullptr) {
        Sp_SemWaiter *waiter = sem->head;
        Sp_SemAssertOwn(sem, waiter);
        sem->head = waiter->next;
        if (sem->head == nullptr) {
            sem->tail = nullptr;
        }
        sem->waiting--;
        sem->count--;
        waiter->next = nullptr;
        waiter->granted = 1;
        // Still under the guard: the waiter cannot leave, and its condition
        // on its stack cannot go, before this notify is done.
        Tcl_ConditionNotify(&waiter->cond);
    }
    return 1;
}

int
Sp_SemaphoreCount(Sp_Semaphore *sem)
{
    MutexGuard guard(&sem->guard);
    return sem->count;
}

int
Sp_SemaphoreWaiting(Sp_Semaphore *sem)
{
    MutexGuard guard(&sem->guard);
    return sem->waiting;
}

void
Sp_SemaphoreFinalize(Sp_Semaphore *sem)
{
    sem->guard.Finalize();
}
