// One-time creation of the Tcl mutexes behind Thr_Mutex, and of a thread's
// event-queue mutex; the empty event that wakes a sleeping thread. The
// creation lock is a leaf: it is never held while another lock is taken (the
// mutex being created is locked with the creation lock released), so it adds
// no edge to any lock order.
#include <pthread.h>

#include <thread>

#include "common/lock.h"

namespace {

pthread_mutex_t createLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t created = PTHREAD_COND_INITIALIZER; // broadcast when a creation ends

// Keeps every event: Thr_PrepareEventQueue only wants the queue's lock taken.
int
Thr_KeepEvent(Tcl_Event *, ClientData)
{
    return 0;
}

// The event of Thr_WakeThread: it only makes Tcl_DoOneEvent return.
int
Thr_WakeEventProc(Tcl_Event *, int)
{
    return 1;
}

} // namespace

void
Thr_WakeThread(Tcl_ThreadId thread)
{
    auto *event = reinterpret_cast<Tcl_Event *>(Tcl_Alloc(sizeof(Tcl_Event)));
    event->proc = Thr_WakeEventProc;
    event->nextPtr = nullptr;
    Tcl_ThreadQueueEvent(thread, event, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(thread);
}

void
Thr_MutexCreate(Thr_Mutex *m)
{
    pthread_mutex_lock(&createLock);
    while (m->state.load(std::memory_order_relaxed) == THR_MUTEX_CREATING) {
        pthread_cond_wait(&created, &createLock); // woken by the creating thread
    }
    if (m->state.load(std::memory_order_relaxed) == THR_MUTEX_READY) {
        pthread_mutex_unlock(&createLock);
        return;
    }
    m->state.store(THR_MUTEX_CREATING, std::memory_order_relaxed);
    pthread_mutex_unlock(&createLock);

    // Nobody can hold the mutex yet, so this neither blocks nor races.
    Tcl_MutexLock(&m->native);
    Tcl_MutexUnlock(&m->native);

    pthread_mutex_lock(&createLock);
    m->state.store(THR_MUTEX_READY, std::memory_order_release);
    pthread_cond_broadcast(&created);
    pthread_mutex_unlock(&createLock);
}

void
Thr_PrepareEventQueue()
{
    Tcl_DeleteEvents(Thr_KeepEvent, nullptr);
}

void
Thr_Yield()
{
    std::this_thread::yield();
}
