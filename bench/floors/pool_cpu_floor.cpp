// Floor of CPU-bound pool jobs: the twelve counting jobs of the pool rows,
// run by `workers` plain Tcl threads, each with a bare interpreter of its
// own (no Tcl_Init, no package) that defines the job procedure as the
// pool's init script does and takes jobs from a shared counter until none
// are left. Prints the milliseconds from the moment the threads are let go
// until the last job is done. Takes gateLock around the start gate and the
// count of finished threads.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "floor_common.h"
#include "floor_loop.h"

namespace {

using namespace floorbench;

constexpr int JOBS = 12;

const char *const SPIN_PROC = "proc spin {n} {\n"
                              "    set s 0\n"
                              "    for {set i 0} {$i < $n} {incr i} {\n"
                              "        incr s $i\n"
                              "    }\n"
                              "    return $s\n"
                              "}";

struct Shared {
    std::string job;             // "spin <n>", read-only once threads start
    std::string expected;        // its result, likewise
    std::atomic<int> nextJob{0};
    std::atomic<bool> failed{false};
    std::mutex gateLock;
    std::condition_variable gateCond;  // woken by go, and by each finished thread
    int ready = 0;      // threads with their interpreter made; guarded by gateLock
    bool go = false;    // guarded by gateLock
    int finished = 0;   // guarded by gateLock
};

bool
RunJob(Tcl_Interp *interp, Shared *shared)
{
    return Tcl_EvalEx(interp, shared->job.c_str(), -1, TCL_EVAL_GLOBAL) == TCL_OK &&
           shared->expected == Tcl_GetStringResult(interp);
}

void
WorkerBody(Shared *shared)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tcl_EvalEx(interp, SPIN_PROC, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        shared->failed = true;
    }
    {
        std::unique_lock<std::mutex> guard(shared->gateLock);
        shared->ready++;
        shared->gateCond.notify_all();
        shared->gateCond.wait(guard, [shared] { return shared->go; });
    }
    while (shared->nextJob.fetch_add(1) < JOBS) {
        if (!RunJob(interp, shared)) {
            shared->failed = true;
        }
    }
    {
        std::lock_guard<std::mutex> guard(shared->gateLock);
        shared->finished++;
        shared->gateCond.notify_all();
    }
    Tcl_DeleteInterp(interp);
}

// The work is done in a function of its own that returns before the thread
// exits: Tcl_ExitThread does not return, and no frame with locals of its own
// may be left by it.
Tcl_ThreadCreateType
Worker(ClientData clientData)
{
    WorkerBody(static_cast<Shared *>(clientData));
    Tcl_ExitThread(0);
    TCL_THREAD_CREATE_RETURN;
}

} // namespace

int
main(int argc, char **argv)
{
    const char *usage = "workers spin";
    long workers = CountArg(argc, argv, 1, usage);
    long spin = CountArg(argc, argv, 2, usage);
    Tcl_Interp *interp = SetUpTcl(argv[0]);

    Shared shared;
    shared.job = "spin " + std::to_string(spin);
    if (Tcl_EvalEx(interp, SPIN_PROC, -1, TCL_EVAL_GLOBAL) != TCL_OK ||
        Tcl_EvalEx(interp, shared.job.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        return Fail("cannot run the job");
    }
    shared.expected = Tcl_GetStringResult(interp);

    std::vector<Tcl_ThreadId> ids(static_cast<size_t>(workers));
    for (Tcl_ThreadId &id : ids) {
        if (Tcl_CreateThread(&id, Worker, &shared, TCL_THREAD_STACK_DEFAULT, TCL_THREAD_JOINABLE) !=
            TCL_OK) {
            return Fail("cannot create a thread");
        }
    }
    double together = 0;
    {
        std::unique_lock<std::mutex> guard(shared.gateLock);
        shared.gateCond.wait(guard, [&] { return shared.ready == workers; });
        double start = NowSeconds();
        shared.go = true;
        shared.gateCond.notify_all();
        shared.gateCond.wait(guard, [&] { return shared.finished == workers; });
        together = NowSeconds() - start;
    }
    for (Tcl_ThreadId id : ids) {
        int state = 0;
        Tcl_JoinThread(id, &state);
    }
    if (shared.failed) {
        return Fail("wrong job result");
    }
    return Result(together * 1000.0);
}
