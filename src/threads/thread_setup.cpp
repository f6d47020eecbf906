// Set-up of the thread subsystem: the thread:: commands of an interpreter,
// and the per-thread first use through which a thread registers on its first
// thread:: command. Takes registryLock only to link the calling thread's
// record.
#include <cstring>

#include "threads/threads_int.h"

namespace {

Tcl_ThreadDataKey threadDataKey;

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
    {"thread::cancel", Thr_CancelObjCmd},
    {"thread::sandbox", Thr_SandboxObjCmd},
    {"thread::info", Thr_InfoObjCmd},
};

struct ThreadSlot {
    ThreadRecord *adopted; // from the creator; null for a self-registered thread
    ThreadRecord own;
};

ThreadSlot *
Thr_OwnSlot()
{
    return static_cast<ThreadSlot *>(Tcl_GetThreadData(&threadDataKey, sizeof(ThreadSlot)));
}

// The thread's last exit handler but the sandbox count's (Thr_Main).
void
Thr_DropAdopted(ClientData clientData)
{
    Thr_OwnSlot()->adopted = nullptr;
    Thr_FreeRecord(static_cast<ThreadRecord *>(clientData));
}

} // namespace

ThreadRecord *
Thr_OwnRecord()
{
    ThreadSlot *slot = Thr_OwnSlot();
    return slot->adopted != nullptr ? slot->adopted : &slot->own;
}

ThreadRecord *
Thr_NewRecord()
{
    auto *record = reinterpret_cast<ThreadRecord *>(Tcl_Alloc(sizeof(ThreadRecord)));
    std::memset(static_cast<void *>(record), 0, sizeof(*record));
    return record;
}

void
Thr_FreeRecord(ThreadRecord *record)
{
    Tcl_Free(reinterpret_cast<char *>(record));
}

void
Thr_AdoptRecord(ThreadRecord *record)
{
    Thr_OwnSlot()->adopted = record;
    // Exit handlers run newest first: this one, made first (after the
    // sandbox count of a sandboxed thread, which only counts), runs last.
    Tcl_CreateThreadExitHandler(Thr_DropAdopted, record);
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
        // A wait that serves the event loop, in which a script deleted the
        // interpreter, looks at it again.
        if (record->waitRecord != nullptr) {
            Thr_InterruptWait(record->waitRecord, nullptr);
        }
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
Thr_Init(Tcl_Interp *interp)
{
    return Thr_CreateCommands(interp, thrCommands);
}
