// The gate between starting threads and the process's exit. thread::create
// does not wait for the thread it starts to make and initialise its
// interpreter, so an exit right after it would often meet that thread in the
// middle of Tcl_CreateInterp or Tcl_Init: Tcl panics when a thread makes its
// first interpreter once an exit has begun, and the exit takes away from
// under an initialisation what it uses. The exit procedure installed here
// lets the starts under way finish, and holds any later one at the gate,
// before the exit goes on.
// Lock: gateLock, a leaf (nothing else is taken while it is held).
#include <cstdint>

#include "common/common.h"

namespace {

Thr_Mutex gateLock;
Tcl_Condition startEnded;                      // broadcast as a start ends once exiting
Tcl_Condition processEnds;                     // never notified: see Thr_EnterStart
int exitBegun GUARDED_BY(gateLock) = 0;        // the exit procedure ran
int startsUnderWay GUARDED_BY(gateLock) = 0;   // threads between enter and leave
// What was installed before: the exit goes on to it (or to Tcl's own).
Tcl_ExitProc *previousExitProc = nullptr;
Thr_Once exitWatchOnce;

// Longest that an exit waits for starts under way: a start that takes
// longer (an initialisation that blocks) is not worth hanging the exit for.
constexpr int THR_EXIT_WAIT_MS = 5000;

// Holds every later start at the gate and waits for the ones under way.
void
Thr_CloseGate()
{
    MutexGuard guard(&gateLock);
    exitBegun = 1;
    // An exit from inside a start (an initialisation script) waits for the
    // others only.
    const int own = Thr_OwnExitState()->starting ? 1 : 0;
    const Thr_Deadline deadline = Thr_DeadlineIn(THR_EXIT_WAIT_MS);
    // Woken by each start that ends; limited.
    while (startsUnderWay > own && !Thr_DeadlinePassed(deadline)) {
        Tcl_Time left;
        Thr_TimeLeft(deadline, &left);
        gateLock.Wait(&startEnded, &left);
    }
}

void
Thr_ExitProc(ClientData status)
{
    Thr_CloseGate();
    // Tcl_Exit calls the exit procedure in its place; with the previous one
    // back in place, the same exit goes on as if this one never was.
    (void)Thr_SetExitProc(previousExitProc);
    Tcl_Exit(static_cast<int>(reinterpret_cast<intptr_t>(status)));
}

void
Thr_InstallExitProc()
{
    previousExitProc = Thr_SetExitProc(Thr_ExitProc);
}

} // namespace

void
Thr_WatchExit()
{
    Thr_RunOnce(&exitWatchOnce, Thr_InstallExitProc);
}

void
Thr_EnterStart()
{
    MutexGuard guard(&gateLock);
    // Nothing wakes this wait: the exit that closed the gate ends the
    // process, and the thread with it, still unstarted, as a thread alive
    // at the exit always ended.
    while (exitBegun) {
        gateLock.Wait(&processEnds);
    }
    startsUnderWay++;
    Thr_OwnExitState()->starting = 1;
}

void
Thr_LeaveStart()
{
    MutexGuard guard(&gateLock);
    startsUnderWay--;
    Thr_OwnExitState()->starting = 0;
    if (exitBegun) {
        Tcl_ConditionNotify(&startEnded);
    }
}
