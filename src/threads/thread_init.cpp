// Package entry points and per-thread first use: Thread_Init creates the
// thread:: commands and runs the set-up of the other subsystems; Thr_FirstUse
// registers a thread on its first thread:: command. Takes registryLock only
// to link the calling thread's record.
#include <cstring>

#include "threads/threads_int.h"
#include "pool/tpool_int.h"
#include "sharedvars/sv_int.h"
#include "sync/sp_int.h"

char emptyResultMarker[] = "";

namespace {

Tcl_ThreadDataKey threadDataKey;

struct Thr_CommandRow {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

// Created in this order; the order is visible through [info commands].
constexpr Thr_CommandRow thrCommands[] = {
    {"thread::create", Thr_CreateObjCmd},
    {"thread::send", Thr_SendObjCmd},
    {"thread::broadcast", Thr_BroadcastObjCmd},
    {"thread::exit", Thr_ExitObjCmd},
    {"thread::unwind", Thr_UnwindObjCmd},
    {"thread::id", Thr_IdObjCmd},
    {"thread::names", Thr_NamesObjCmd},
    {"thread::exists", Thr_ExistsObjCmd},
    {"thread::wait", Thr_WaitObjCmd},
    {"thread::configure", Thr_ConfigureObjCmd},
    {"thread::errorproc", Thr_ErrorProcObjCmd},
    {"thread::preserve", Thr_PreserveObjCmd},
    {"thread::release", Thr_ReleaseObjCmd},
    {"thread::join", Thr_JoinObjCmd},
    {"thread::transfer", Thr_TransferObjCmd},
    {"thread::detach", Thr_DetachObjCmd},
    {"thread::attach", Thr_AttachObjCmd},
};

} // namespace

ThreadRecord *
Thr_OwnRecord()
{
    return static_cast<ThreadRecord *>(Tcl_GetThreadData(&threadDataKey, sizeof(ThreadRecord)));
}

namespace {

// The main interpreter is gone: work sent to the thread finds no
// interpreter (and is answered so) instead of running in freed memory.
void
Thr_InterpDeleted(ClientData clientData, Tcl_Interp *interp)
{
    auto *record = static_cast<ThreadRecord *>(clientData);
    if (record->interp == interp) {
        record->interp = nullptr;
    }
}

} // namespace

void
Thr_WatchInterp(ThreadRecord *record)
{
    Tcl_CallWhenDeleted(record->interp, Thr_InterpDeleted, record);
}

void
Thr_UnwatchInterp(ThreadRecord *record)
{
    if (record->interp != nullptr) {
        Tcl_DontCallWhenDeleted(record->interp, Thr_InterpDeleted, record);
        record->interp = nullptr;
    }
}

void
Thr_FirstUse(Tcl_Interp *interp)
{
    ThreadRecord *record = Thr_OwnRecord();
    if (record->interp != nullptr) {
        return;
    }
    if (record->threadId != nullptr) {
        // Known thread whose main interpreter was deleted: the interpreter
        // that runs a thread:: command now takes its place.
        record->interp = interp;
        Thr_WatchInterp(record);
        MutexGuard guard(&registryLock);
        Thr_MarkSafety(record);
        return;
    }
    // No other thread can reach the record before it is linked.
    std::memset(static_cast<void *>(record), 0, sizeof(*record));
    record->interp = interp;
    Thr_WatchInterp(record);
    {
        MutexGuard guard(&registryLock);
        Thr_MarkSafety(record);
        Thr_Link(record);
    }
    Tcl_CreateThreadExitHandler(Thr_OnExit, emptyResultMarker);
}

int
Thr_NotImplemented(Tcl_Interp *interp, Tcl_Obj *command)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, Tcl_GetString(command), " is not implemented yet", nullptr);
    return TCL_ERROR;
}

extern "C" THREADPKG_API int
Thread_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) {
        return TCL_ERROR;
    }

    Tcl_Obj *threaded = Tcl_GetVar2Ex(interp, "::tcl_platform", "threaded", 0);
    int isThreaded = 0;
    if (threaded == nullptr || Tcl_GetBooleanFromObj(nullptr, threaded, &isThreaded) != TCL_OK ||
        !isThreaded) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Tcl core wasn't compiled for threading.", -1));
        return TCL_ERROR;
    }

    for (const Thr_CommandRow &row : thrCommands) {
        if (Tcl_CreateObjCommand(interp, row.name, row.proc, nullptr, nullptr) == nullptr) {
            return TCL_ERROR;
        }
    }

    // Failures of the other subsystems' set-up do not fail the package.
    (void)Sv_SetupInterp(interp);
    (void)Sp_Init(interp);
    (void)Tpool_Init(interp);

    return Tcl_PkgProvide(interp, "Thread", "2.6");
}

extern "C" THREADPKG_API int
Thread_SafeInit(Tcl_Interp *interp)
{
    return Thread_Init(interp);
}

int
Thr_InitSafeInterp(Tcl_Interp *interp)
{
    // Tcl_MakeSafe looks up the thread's standard channels, which are then
    // closed only when the thread is finalised, after its exit handlers.
    // Closing a channel touches the thread's timer list; set it up now, or
    // Tcl sets it up at that late point and its exit handler never runs.
    Tcl_DeleteTimerHandler(nullptr);
    (void)Tcl_MakeSafe(interp);
    return Thread_SafeInit(interp);
}
