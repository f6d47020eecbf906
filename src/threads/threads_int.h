// Private interface of the thread subsystem: the per-thread record, the
// registry and its lock, handle conversion, and the command procedures of
// the thread:: table. Lock: registryLock, one plain mutex for the whole
// subsystem; it is never held while a script runs.
#ifndef THREAD_THREADS_INT_H
#define THREAD_THREADS_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

// Flags of ThreadRecord::flags.
constexpr int THR_STOPPED = 1;         // the event loop must end
constexpr int THR_IN_ERROR = 2;        // the thread refuses sends
constexpr int THR_UNWIND_ON_ERROR = 4; // a failing served script sets THR_IN_ERROR

// Handle texts ("tid%p") are built in buffers of this size.
constexpr int THR_HANDLE_SIZE = 32;

extern Thr_Mutex registryLock;

// One per participating thread, in Tcl thread-specific data (zero-filled on
// first use, freed by Tcl when the thread ends).
struct ThreadRecord {
    Tcl_ThreadId threadId;      // written by Thr_Link in the owning thread
    Tcl_Interp *interp;         // written by the owner before linking, then read-only
    Tcl_Condition drainCond;    // event-mark throttled senders wait here, with registryLock
    int flags GUARDED_BY(registryLock);
    int holdCount GUARDED_BY(registryLock);
    int queuedEvents GUARDED_BY(registryLock);
    int eventMark GUARDED_BY(registryLock);
    ThreadRecord *next GUARDED_BY(registryLock);
    ThreadRecord *prev GUARDED_BY(registryLock);
};

// The static whose address stands for "an empty result is present"; never freed.
extern char emptyResultMarker[];

// The calling thread's record (allocated zero-filled by Tcl on first call).
ThreadRecord *Thr_OwnRecord();

// Per-thread first use: registers the calling thread with interp as its main
// interpreter, once.
void Thr_FirstUse(Tcl_Interp *interp);

// Registry operations. "REQUIRES" ones need registryLock held.
void Thr_Link(ThreadRecord *record) REQUIRES(registryLock);
void Thr_Unlink(ThreadRecord *record) REQUIRES(registryLock);
void Thr_Register(ThreadRecord *record) EXCLUDES(registryLock);
void Thr_Unregister(ThreadRecord *record) EXCLUDES(registryLock);
ThreadRecord *Thr_Lookup(Tcl_ThreadId id) REQUIRES(registryLock);
int Thr_Snapshot(Tcl_ThreadId **ids) EXCLUDES(registryLock);
int Thr_IsAlive(Tcl_ThreadId id) EXCLUDES(registryLock);

// Handles.
void Thr_FormatHandle(Tcl_ThreadId id, char *buffer);
int Thr_ParseHandle(Tcl_Interp *interp, Tcl_Obj *handle, Tcl_ThreadId *id);
void Thr_NoSuchThread(Tcl_Interp *interp, Tcl_ThreadId id);

// Thread exit handler of the subsystem (clientData: emptyResultMarker or an
// allocated start-script copy to free).
void Thr_OnExit(ClientData clientData);

// Command procedures of the thread:: table.
#define THR_COMMAND(name) int name(ClientData, Tcl_Interp *, int, Tcl_Obj *const[])
THR_COMMAND(Thr_CreateObjCmd);
THR_COMMAND(Thr_SendObjCmd);
THR_COMMAND(Thr_BroadcastObjCmd);
THR_COMMAND(Thr_ExitObjCmd);
THR_COMMAND(Thr_UnwindObjCmd);
THR_COMMAND(Thr_IdObjCmd);
THR_COMMAND(Thr_NamesObjCmd);
THR_COMMAND(Thr_ExistsObjCmd);
THR_COMMAND(Thr_WaitObjCmd);
THR_COMMAND(Thr_ConfigureObjCmd);
THR_COMMAND(Thr_ErrorProcObjCmd);
THR_COMMAND(Thr_PreserveObjCmd);
THR_COMMAND(Thr_ReleaseObjCmd);
THR_COMMAND(Thr_JoinObjCmd);
THR_COMMAND(Thr_TransferObjCmd);
THR_COMMAND(Thr_DetachObjCmd);
THR_COMMAND(Thr_AttachObjCmd);
#undef THR_COMMAND

// Leaves a failure reported by another thread in interp: resultText as the
// result, errorCodeText (if any) as errorCode exactly, errorInfoText (if any)
// as the start of errorInfo. The caller then returns TCL_ERROR.
void Thr_SetRemoteError(Tcl_Interp *interp, const char *resultText, const char *errorCodeText,
                        const char *errorInfoText);

// Channel moves (thread_channels.cpp). Thr_PurgeChannelEvent answers 1 for
// a queued channel-transfer event, which the caller then drops; the sweep
// answers the transfers from and to a thread that ends.
int Thr_PurgeChannelEvent(Tcl_Event *event);
void Thr_ChannelSweep(Tcl_ThreadId ending) REQUIRES(registryLock);

// Leaves "<command> is not implemented yet" in interp; for table rows whose
// subsystem has not landed.
int Thr_NotImplemented(Tcl_Interp *interp, Tcl_Obj *command);

#endif // THREAD_THREADS_INT_H
