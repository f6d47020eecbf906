// The bound on the threads that safe interpreters run at once: the threads
// that thread::create starts from a sandbox and the workers of the pools that
// sandboxes created, each counted from its creator's reservation until the
// thread has ended. Takes no lock: the count and the limit are atomics.
#include <cfloat>
#include <climits>
#include <cstdio>

#include "common/common.h"

namespace {

std::atomic<int> sandboxMaxThreads{THR_SANDBOX_DEFAULT_MAX_THREADS};
std::atomic<int> sandboxThreads{0};

// The last exit handler of a counted thread: registered before any other,
// so it runs once all the others have.
void
Thr_SandboxThreadEnded(ClientData)
{
    sandboxThreads.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace

int
Thr_ReserveSandboxThread(Tcl_Interp *interp)
{
    int running = sandboxThreads.load(std::memory_order_acquire);
    for (;;) {
        const int limit = sandboxMaxThreads.load(std::memory_order_acquire);
        if (running >= limit) {
            char message[TCL_INTEGER_SPACE + 64];
            std::snprintf(message, sizeof(message),
                          "too many threads started from safe interpreters (limit %d)", limit);
            Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
            return TCL_ERROR;
        }
        if (sandboxThreads.compare_exchange_weak(running, running + 1,
                                                 std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return TCL_OK;
        }
    }
}

void
Thr_UnreserveSandboxThread()
{
    sandboxThreads.fetch_sub(1, std::memory_order_acq_rel);
}

void
Thr_SandboxThreadBegins()
{
    Tcl_CreateThreadExitHandler(Thr_SandboxThreadEnded, nullptr);
}

int
Thr_SandboxMaxThreads()
{
    return sandboxMaxThreads.load(std::memory_order_acquire);
}

void
Thr_SetSandboxMaxThreads(int limit)
{
    sandboxMaxThreads.store(limit, std::memory_order_release);
}
