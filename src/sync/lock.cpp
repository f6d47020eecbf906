// One-time creation of the Tcl mutexes behind Thr_Mutex. The creation lock is
// a leaf: nothing else is taken while it is held but the mutex being created,
// which no thread can hold yet.
#include <pthread.h>

#include "sync/lock.h"

namespace {

pthread_mutex_t createLock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void
Thr_MutexCreate(Thr_Mutex *m)
{
    pthread_mutex_lock(&createLock);
    if (!m->ready.load(std::memory_order_relaxed)) {
        Tcl_MutexLock(&m->native);
        Tcl_MutexUnlock(&m->native);
        m->ready.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&createLock);
}
