// Scoped, annotated wrappers over Tcl's mutexes and conditions, used by every
// subsystem. The annotations let `clang++ -Wthread-safety` check which lock
// guards which field; with other compilers they expand to nothing.
#ifndef THREAD_COMMON_LOCK_H
#define THREAD_COMMON_LOCK_H

#include <tcl.h>

#include <atomic>

#if !defined(TCL_THREADS) || !TCL_THREADS
#error "TCL_THREADS must be defined to 1: without it Tcl's mutex calls compile to nothing"
#endif

#if defined(__clang__)
#define THR_TSA(x) __attribute__((x))
#else
#define THR_TSA(x)
#endif

#define CAPABILITY(x) THR_TSA(capability(x))
#define SCOPED_CAPABILITY THR_TSA(scoped_lockable)
#define GUARDED_BY(x) THR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) THR_TSA(pt_guarded_by(x))
#define REQUIRES(...) THR_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THR_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THR_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THR_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) THR_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) THR_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS THR_TSA(no_thread_safety_analysis)

struct Thr_Mutex;

// Lets another thread run (a spin-wait's pause).
void Thr_Yield();

// Creates m's Tcl mutex once. Tcl creates a mutex on its first lock and
// publishes it without a barrier that a race detector can see; creating it
// here, and publishing it through m->state, orders the creation before every
// later use by any thread.
void Thr_MutexCreate(Thr_Mutex *m);

// Creates the calling thread's Tcl event-queue mutex. Tcl makes it on the
// first use and publishes it without a barrier; other threads lock it when
// they queue events to this one. A thread calls this before it makes itself
// reachable (a registry entry, a sleeper record), so the creation is ordered
// before every sender's first lookup by the lock that publishes the thread.
void Thr_PrepareEventQueue();

// Makes a Tcl_DoOneEvent of thread return: queues it an event that does
// nothing and alerts its notifier. A waker sets the sleeper's own flag
// first; the flag, not the event, is what the sleeper reads.
void Thr_WakeThread(Tcl_ThreadId thread);

constexpr int THR_MUTEX_NEW = 0;
constexpr int THR_MUTEX_CREATING = 1;
constexpr int THR_MUTEX_READY = 2;

// A process-wide or per-record Tcl mutex. Constant-initialised, so it can be
// a static without a constructor running.
struct CAPABILITY("mutex") Thr_Mutex {
    Tcl_Mutex native = nullptr;
    std::atomic<int> state{THR_MUTEX_NEW};

    void Lock() ACQUIRE()
    {
        if (state.load(std::memory_order_acquire) != THR_MUTEX_READY) {
            Thr_MutexCreate(this);
        }
        Tcl_MutexLock(&native);
    }
    void Unlock() RELEASE() { Tcl_MutexUnlock(&native); }

    // Wait on cond with this mutex held; the mutex is held again on return.
    // A null time means no limit.
    void Wait(Tcl_Condition *cond, const Tcl_Time *limit = nullptr) REQUIRES(this)
    {
        Tcl_ConditionWait(cond, &native, limit);
    }

    // Tells the analysis that this mutex is held where the caller holds it
    // under another name: the same lock reached through another pointer
    // (a record's bucket, checked or known to be the bucket just locked).
    // Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

    void Finalize() { Tcl_MutexFinalize(&native); }
};

// A lock of a few words held for a few steps, which needs no creation or
// finalisation: for records that Tcl frees as thread data, where a Tcl
// mutex would be left behind. Spins, yielding, while another thread holds
// it. Constant-initialised.
struct CAPABILITY("mutex") Thr_SpinLock {
    std::atomic<bool> held{false};

    void Lock() ACQUIRE()
    {
        while (held.exchange(true, std::memory_order_acquire)) {
            while (held.load(std::memory_order_relaxed)) {
                Thr_Yield();
            }
        }
    }
    void Unlock() RELEASE() { held.store(false, std::memory_order_release); }
};

class SCOPED_CAPABILITY SpinGuard {
  public:
    explicit SpinGuard(Thr_SpinLock *lock) ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
    ~SpinGuard() RELEASE() { lock_->Unlock(); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

  private:
    Thr_SpinLock *lock_;
};

// Holds a Thr_Mutex for the rest of the scope; released on every return.
class SCOPED_CAPABILITY MutexGuard {
  public:
    explicit MutexGuard(Thr_Mutex *mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~MutexGuard() RELEASE() { mutex_->Unlock(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    Thr_Mutex *mutex_;
};

#endif // THREAD_COMMON_LOCK_H
