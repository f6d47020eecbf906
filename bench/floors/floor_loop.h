// Event-loop threads for the floor programs: each thread owns one
// interpreter (Tcl_Init run on it) and serves its Tcl event queue until a
// stop event arrives. Takes loopLock only for the start-up count.
#ifndef BENCH_FLOOR_LOOP_H
#define BENCH_FLOOR_LOOP_H

#include <tcl.h>

namespace floorbench {

struct LoopThread {
    Tcl_ThreadId id;
    Tcl_Interp *interp;   // created and used only by the thread itself
    bool stop;            // set by the stop event, in the thread itself
};

struct StopEvent {
    Tcl_Event header;
    LoopThread *loop;
};

inline Tcl_Mutex loopLock;
inline Tcl_Condition loopReady;
inline int loopsReady;   // guarded by loopLock

// Makes Tcl usable in this process and gives the main thread an initialised
// interpreter, as a Tcl shell has, so that one-time costs of the library
// (encodings, init scripts) are not charged to the threads measured later.
inline Tcl_Interp *
SetUpTcl(const char *argv0)
{
    Tcl_FindExecutable(argv0);
    Tcl_Interp *interp = Tcl_CreateInterp();
    (void)Tcl_Init(interp);
    return interp;
}

inline int
Loop_ServeStop(Tcl_Event *event, int)
{
    reinterpret_cast<StopEvent *>(event)->loop->stop = true;
    return 1;
}

inline int
Loop_ServeNothing(Tcl_Event *, int)
{
    return 1;
}

inline Tcl_ThreadCreateType
Loop_Main(ClientData clientData)
{
    auto *loop = static_cast<LoopThread *>(clientData);
    loop->interp = Tcl_CreateInterp();
    (void)Tcl_Init(loop->interp);
    // Queueing to itself makes Tcl create this thread's event-queue mutex
    // now, before other threads can queue to it (see Loop_CreateMutex).
    auto *first = reinterpret_cast<Tcl_Event *>(Tcl_Alloc(sizeof(Tcl_Event)));
    first->proc = Loop_ServeNothing;
    Tcl_ThreadQueueEvent(Tcl_GetCurrentThread(), first, TCL_QUEUE_TAIL);
    Tcl_MutexLock(&loopLock);
    ++loopsReady;
    Tcl_ConditionNotify(&loopReady);
    Tcl_MutexUnlock(&loopLock);
    while (!loop->stop) {
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
    }
    Tcl_DeleteInterp(loop->interp);
    Tcl_ExitThread(0);
    TCL_THREAD_CREATE_RETURN;
}

// Tcl creates a mutex on its first lock without a barrier that race
// detectors can see; creating each one before any thread starts keeps
// that first lock out of every race.
inline void
Loop_CreateMutex(Tcl_Mutex *mutex)
{
    Tcl_MutexLock(mutex);
    Tcl_MutexUnlock(mutex);
}

// Starts count threads and returns once every one has its interpreter and
// is about to serve events. Returns false when a thread cannot be created.
inline bool
Loop_Start(LoopThread *loops, int count)
{
    Loop_CreateMutex(&loopLock);
    for (int i = 0; i < count; ++i) {
        loops[i] = LoopThread{};
        if (Tcl_CreateThread(&loops[i].id, Loop_Main, &loops[i], TCL_THREAD_STACK_DEFAULT,
                             TCL_THREAD_JOINABLE) != TCL_OK) {
            return false;
        }
    }
    Tcl_MutexLock(&loopLock);
    while (loopsReady < count) {
        // Woken by each thread once its interpreter is ready.
        Tcl_ConditionWait(&loopReady, &loopLock, nullptr);
    }
    loopsReady = 0;
    Tcl_MutexUnlock(&loopLock);
    return true;
}

inline void
Loop_Queue(LoopThread *loop, Tcl_Event *event)
{
    Tcl_ThreadQueueEvent(loop->id, event, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(loop->id);
}

inline void
Loop_StopAll(LoopThread *loops, int count)
{
    for (int i = 0; i < count; ++i) {
        auto *event = reinterpret_cast<StopEvent *>(Tcl_Alloc(sizeof(StopEvent)));
        event->header.proc = Loop_ServeStop;
        event->loop = &loops[i];
        Loop_Queue(&loops[i], &event->header);
    }
    for (int i = 0; i < count; ++i) {
        int state = 0;
        Tcl_JoinThread(loops[i].id, &state);
    }
}

} // namespace floorbench

#endif
