// Compiled (syntax only) by thread_safety_probe.cmake with -Wthread-safety:
// each function below breaks the lock discipline once, through the
// annotated types of src/common/lock.h, and must draw its diagnostic.
#include "common/lock.h"

namespace {

Thr_Mutex probeLock;
int probeCount GUARDED_BY(probeLock) = 0;

void
Probe_NeedsLock() REQUIRES(probeLock)
{
    probeCount++;
}

// A guarded field written without its lock.
void
Probe_UnguardedWrite()
{
    probeCount = 1;
}

// A function that requires the lock, called without it.
void
Probe_CallWithoutLock()
{
    Probe_NeedsLock();
}

// A lock still held when the function returns.
void
Probe_LeftHeld()
{
    probeLock.Lock();
}

} // namespace

void
Probe_All()
{
    Probe_UnguardedWrite();
    Probe_CallWithoutLock();
    Probe_LeftHeld();
}
