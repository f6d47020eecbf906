// Moving channels between threads: thread::transfer hands a channel to
// another thread and waits for its answer, thread::detach parks a channel
// under its name, thread::attach takes a parked one in. Lock: registryLock
// guards channelMoves and every record in it; the purge filter and the exit
// sweep run with it held (and the filter under Tcl's event-queue lock
// besides, which is always taken after registryLock). A driver's watch
// procedure, which may run a script, is called with no lock held.
#include <cstring>

#include "threads/thread_channels.h"
#include "threads/threads_int.h"

namespace {

constexpr int MOVE_PENDING = -1;
constexpr int MOVE_TAKEN = 0;
constexpr int MOVE_FAILED = 1;


struct ChannelMoveEvent;

struct ChannelMoveRecord {
    Tcl_Condition done;                      // the transferring thread waits here, with registryLock
    int code GUARDED_BY(registryLock);       // MOVE_PENDING, MOVE_TAKEN or MOVE_FAILED
    char *message GUARDED_BY(registryLock);  // Tcl_Alloc'ed failure text or null
    Tcl_ThreadId fromThread;                 // null for a parked channel; read-only once linked
    Tcl_ThreadId toThread;                   // null for a parked channel; read-only once linked
    int parkedBySafe;                        // detached by a safe interpreter; read-only once linked
    ChannelMoveEvent *event GUARDED_BY(registryLock);
    ChannelMoveRecord *next GUARDED_BY(registryLock);
    ChannelMoveRecord *prev GUARDED_BY(registryLock);
    // The sender's waitResult while it waits: its resultText turns non-null
    // with the answer, so the wait-cycle check of other threads stops
    // counting this wait once it is answered. Only resultText is used.
    SendResult answered;
};

// A transfer's event is freed by Tcl once served or purged; a parked
// channel's event is never queued and is freed by the attach that claims it.
struct ChannelMoveEvent {
    Tcl_Event header;
    Tcl_Channel chan; // the top of the channel's stack
    ChannelMoveRecord *record;
};

// All transfers in flight and all parked channels, newest first.
ChannelMoveRecord *channelMoves GUARDED_BY(registryLock) = nullptr;

int Thr_ReceiveChannel(Tcl_Event *evPtr, int flags);

// A new record and its event, pointing at each other; neither is yet
// reachable by any other thread.
ChannelMoveEvent *
Thr_NewMove(Tcl_Channel chan, Tcl_ThreadId from, Tcl_ThreadId to, Tcl_EventProc *proc)
    NO_THREAD_SAFETY_ANALYSIS
{
    auto *record = reinterpret_cast<ChannelMoveRecord *>(Tcl_Alloc(sizeof(ChannelMoveRecord)));
    std::memset(static_cast<void *>(record), 0, sizeof(*record));
    record->code = MOVE_PENDING;
    record->fromThread = from;
    record->toThread = to;

    auto *event = reinterpret_cast<ChannelMoveEvent *>(Tcl_Alloc(sizeof(ChannelMoveEvent)));
    std::memset(static_cast<void *>(event), 0, sizeof(*event));
    event->header.proc = proc;
    event->chan = chan;
    event->record = record;
    record->event = event;
    return event;
}

// The record is unlinked and no other thread can reach it any more.
void
Thr_FreeMove(ChannelMoveRecord *record) NO_THREAD_SAFETY_ANALYSIS
{
    Tcl_ConditionFinalize(&record->done);
    if (record->message != nullptr) {
        Tcl_Free(record->message);
    }
    Tcl_Free(reinterpret_cast<char *>(record));
}

void
Thr_LinkMove(ChannelMoveRecord *record) REQUIRES(registryLock)
{
    record->prev = nullptr;
    record->next = channelMoves;
    if (channelMoves != nullptr) {
        channelMoves->prev = record;
    }
    channelMoves = record;
}

void
Thr_UnlinkMove(ChannelMoveRecord *record) REQUIRES(registryLock)
{
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        channelMoves = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    }
    record->next = nullptr;
    record->prev = nullptr;
}

// Publishes the outcome of a transfer and wakes its sender. Only a pending
// transfer is answered: once answered, the sender may already have taken the
// channel back and freed the record's message, so a late second answer
// would overwrite a real outcome.
void
Thr_AnswerMove(ChannelMoveRecord *record, const char *failure) REQUIRES(registryLock)
{
    if (record->code != MOVE_PENDING) {
        return;
    }
    record->answered.resultText = emptyResultMarker;
    if (failure != nullptr) {
        record->message = Thr_CopyString(failure);
        record->code = MOVE_FAILED;
    } else {
        record->code = MOVE_TAKEN;
    }
    Tcl_ConditionNotify(&record->done);
}

// Ends all event delivery for chan in this thread: no handlers, no
// interest registered with this thread's notifier. The driver's watch
// procedure may run a script (a reflected channel's watch method), so this
// is called with no lock held.
void
Thr_QuietChannel(Tcl_Channel chan)
{
    Tcl_ClearChannelHandlers(chan);
    Tcl_DriverWatchProc *watch = Tcl_ChannelWatchProc(Tcl_GetChannelType(chan));
    if (watch != nullptr) {
        watch(Tcl_GetChannelInstanceData(chan), 0);
    }
}

// Takes a quiet channel out of interp and this thread, held by one
// reference of its own so that unregistering cannot close it. Runs no
// script.
void
Thr_UnhookChannel(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_RegisterChannel(nullptr, chan);
    Tcl_UnregisterChannel(interp, chan);
    Tcl_CutChannel(chan);
}


// Takes a cut channel into the calling thread and interp, dropping the
// reference that kept it open while it belonged to no thread.
void
Thr_SpliceChannel(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_SpliceChannel(chan);
    Tcl_RegisterChannel(interp, chan);
    Tcl_UnregisterChannel(nullptr, chan);
}

// Whether chan is a listening TCP socket (socket -server). Its accept
// handler and the callback script it runs belong to the interpreter that
// opened it: moved to another thread, the accept handler stays behind and,
// once the descriptor is closed and reused there, spins on it. Recognised
// by what Tcl fixes when it makes the channel, whatever state the socket is
// in: the driver at the bottom of the stack is "tcp" and the channel can be
// neither read nor written (every connected or connecting socket can be
// both). A failing -peername query would also refuse a client socket whose
// connection broke.
bool
Thr_IsListeningSocket(Tcl_Channel chan)
{
    Tcl_Channel bottom = chan;
    while (Tcl_Channel below = Tcl_GetStackedChannel(bottom)) {
        bottom = below;
    }
    const char *driver = Tcl_ChannelName(Tcl_GetChannelType(bottom));
    return driver != nullptr && std::strcmp(driver, "tcp") == 0 &&
           (Tcl_GetChannelMode(bottom) & (TCL_READABLE | TCL_WRITABLE)) == 0;
}

// Only a channel that interp alone holds may leave the thread, and never a
// listening socket.
int
Thr_CheckMovable(Tcl_Interp *interp, Tcl_Channel chan)
{
    if (!Tcl_IsChannelRegistered(interp, chan)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("channel is not registered here", -1));
        return TCL_ERROR;
    }
    if (Tcl_IsChannelShared(chan)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("channel is shared", -1));
        return TCL_ERROR;
    }
    if (Thr_IsListeningSocket(chan)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("channel is a listening socket", -1));
        return TCL_ERROR;
    }
    return TCL_OK;
}

// Quiets a movable channel. The watch script may close the channel or share
// it with another interpreter; a reference of its own keeps the channel open
// meanwhile, and the move is then refused as if that had happened before
// the command (the reference is dropped, which ends a closed channel).
int
Thr_QuietMovable(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_RegisterChannel(nullptr, chan);
    Thr_QuietChannel(chan);
    int registered = Tcl_IsChannelRegistered(interp, chan);
    // Still registered here, the channel outlives this reference.
    Tcl_UnregisterChannel(nullptr, chan);
    if (!registered) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("channel is not registered here", -1));
        return TCL_ERROR;
    }
    return Thr_CheckMovable(interp, chan);
}

// The channel named by word in interp, top of its stack; null with Tcl's
// own message when there is none.
Tcl_Channel
Thr_FindChannel(Tcl_Interp *interp, Tcl_Obj *word)
{
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(word), nullptr);
    return chan != nullptr ? Tcl_GetTopChannel(chan) : nullptr;
}

// Event procedure of a transfer, in the receiving thread.
int
Thr_ReceiveChannel(Tcl_Event *evPtr, int)
{
    auto *event = reinterpret_cast<ChannelMoveEvent *>(evPtr);
    Tcl_Interp *interp = Thr_OwnRecord()->interp;
    const char *failure = nullptr;
    if (interp == nullptr || Tcl_InterpDeleted(interp)) {
        failure = "target interp missing";
    } else if (Tcl_IsChannelExisting(Tcl_GetChannelName(event->chan))) {
        failure = "channel already exists in target";
    } else {
        Thr_SpliceChannel(interp, event->chan);
    }
    if (event->record != nullptr) {
        MutexGuard guard(&registryLock);
        Thr_AnswerMove(event->record, failure);
        // From here the sender may free the record; the event is Tcl's.
    }
    return 1;
}

// Thread exit handler for a transfer that its own thread ended before
// queueing it: the thread stops counting as waiting (its waitResult points
// into the record) and the record and event go.
void
Thr_DropUnsentMove(ClientData clientData)
{
    auto *event = static_cast<ChannelMoveEvent *>(clientData);
    {
        MutexGuard registry(&registryLock);
        Thr_EndWait(Thr_OwnRecord());
    }
    Thr_FreeMove(event->record);
    Tcl_Free(reinterpret_cast<char *>(event));
}

} // namespace

int
Thr_MoveChannel(Tcl_Interp *interp, Tcl_Channel chan, Tcl_ThreadId target)
{
    if (Thr_CheckMovable(interp, chan) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    if (target == self) {
        return TCL_OK;
    }
    ThreadRecord *selfRecord = Thr_OwnRecord();
    ChannelMoveEvent *event = Thr_NewMove(chan, self, target, Thr_ReceiveChannel);
    ChannelMoveRecord *record = event->record;
    bool refused = false;
    {
        // Tested before the channel is touched, so that a refused transfer
        // leaves its event handlers alone. A transfer waits for its target
        // like a synchronous send: one that would close a cycle of waiting
        // threads is refused instead of blocking both for ever. From here on
        // this thread counts as waiting, until the transfer is answered.
        MutexGuard registry(&registryLock);
        ThreadRecord *targetRecord = Thr_LookupFrom(interp, target);
        if (targetRecord == nullptr) {
            Thr_NoSuchThread(interp, target);
            refused = true;
        } else if (!Thr_BeginWait(interp, selfRecord, targetRecord)) {
            refused = true;
        } else {
            selfRecord->waitResult = &record->answered;
        }
    }
    if (!refused) {
        // Without registryLock: a driver's watch procedure may run a script
        // (a reflected channel's watch method), which may use any thread
        // command, thread::exit included: a thread that ends there at once
        // (a host thread) leaves it to the handler below to give up the
        // wait and free the transfer, which was never queued.
        Tcl_CreateThreadExitHandler(Thr_DropUnsentMove, event);
        int movable = Thr_QuietMovable(interp, chan);
        Tcl_DeleteThreadExitHandler(Thr_DropUnsentMove, event);
        if (movable == TCL_OK && Thr_Exiting()) {
            // The script ended the thread, which unwinds: nothing moves.
            movable = Thr_Unwound(interp);
        }
        // Looking the target up, cutting and queueing under one hold of
        // registryLock means the target's exit (or the end of its event
        // loop) either comes first, and the lookup fails, or comes later and
        // purges the queued event; both answer that the target died.
        MutexGuard registry(&registryLock);
        if (movable != TCL_OK) {
            Thr_EndWait(selfRecord);
            refused = true;
        } else if (ThreadRecord *targetRecord = Thr_LookupFrom(interp, target)) {
            Thr_UnhookChannel(interp, chan);
            Thr_LinkMove(record);
            Thr_QueueToThread(targetRecord, &event->header, TCL_QUEUE_TAIL);
        } else {
            // The target was found and has ended since, possibly because the
            // watch script told it to: that is a target that died before it
            // took the channel, whichever of the two got the lock first. The
            // channel never left, only its handlers are gone, as after a
            // transfer that is answered so.
            Thr_EndWait(selfRecord);
            Tcl_AppendResult(interp, "transfer failed: ", THR_TARGET_DIED, nullptr);
            refused = true;
        }
    }
    if (refused) {
        Tcl_Free(reinterpret_cast<char *>(event));
        Thr_FreeMove(record);
        return TCL_ERROR;
    }

    int code;
    char *message;
    {
        MutexGuard registry(&registryLock);
        // Woken by Thr_ReceiveChannel, by the purge of the queued event when
        // the target stops serving events, or by the target's exit sweep.
        while (record->code == MOVE_PENDING) {
            registryLock.Wait(&record->done);
        }
        Thr_EndWait(selfRecord); // before the record that waitResult names goes
        Thr_UnlinkMove(record);
        record->event = nullptr; // Tcl frees the event, not this thread
        code = record->code;
        message = record->message;
        record->message = nullptr;
    }
    Thr_FreeMove(record);

    if (code == MOVE_TAKEN) {
        if (message != nullptr) {
            Tcl_Free(message);
        }
        return TCL_OK;
    }
    // The channel belongs to no thread until it is taken back here.
    Thr_SpliceChannel(interp, chan);
    Tcl_AppendResult(interp, "transfer failed: ", message != nullptr ? message : "for reasons unknown",
                     nullptr);
    if (message != nullptr) {
        Tcl_Free(message);
    }
    return TCL_ERROR;
}

int
Thr_ParkChannel(Tcl_Interp *interp, Tcl_Channel chan)
{
    if (Thr_CheckMovable(interp, chan) != TCL_OK) {
        return TCL_ERROR;
    }
    if (Thr_QuietMovable(interp, chan) != TCL_OK) {
        return TCL_ERROR;
    }
    if (Thr_Exiting()) {
        return Thr_Unwound(interp);
    }
    Thr_UnhookChannel(interp, chan);
    ChannelMoveEvent *event = Thr_NewMove(chan, nullptr, nullptr, nullptr);
    event->record->parkedBySafe = Tcl_IsSafe(interp);
    MutexGuard registry(&registryLock);
    Thr_LinkMove(event->record);
    return TCL_OK;
}

int
Thr_ClaimChannel(Tcl_Interp *interp, const char *name)
{
    // A sandbox takes only what a sandbox parked: the others are not there
    // for it.
    int safeOnly = Tcl_IsSafe(interp);
    Tcl_Channel chan = nullptr;
    {
        MutexGuard registry(&registryLock);
        for (ChannelMoveRecord *record = channelMoves; record != nullptr; record = record->next) {
            if (record->toThread != nullptr || (safeOnly && !record->parkedBySafe) ||
                std::strcmp(Tcl_GetChannelName(record->event->chan), name) != 0) {
                continue;
            }
            chan = record->event->chan;
            Thr_UnlinkMove(record);
            Tcl_Free(reinterpret_cast<char *>(record->event));
            record->event = nullptr;
            Thr_FreeMove(record);
            break;
        }
    }
    if (chan == nullptr) {
        Tcl_AppendResult(interp, "channel not detached", nullptr);
        return TCL_ERROR;
    }
    Thr_SpliceChannel(interp, chan);
    return TCL_OK;
}

// thread::transfer id channel
int
Thr_TransferObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "id channel");
        return TCL_ERROR;
    }
    Tcl_ThreadId target;
    if (Thr_ParseHandle(interp, objv[1], &target) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Channel chan = Thr_FindChannel(interp, objv[2]);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    return Thr_MoveChannel(interp, chan, target);
}

// thread::detach channel
int
Thr_DetachObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel");
        return TCL_ERROR;
    }
    Tcl_Channel chan = Thr_FindChannel(interp, objv[1]);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    return Thr_ParkChannel(interp, chan);
}

// thread::attach channel
int
Thr_AttachObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    // A channel this thread already has is left as it is.
    if (Tcl_IsChannelExisting(name)) {
        return TCL_OK;
    }
    return Thr_ClaimChannel(interp, name);
}

// A queued transfer is dropped when its target stops serving events, at
// the end of its event loop or at its exit. The sender is answered at once,
// so it takes its channel back instead of waiting for a thread that may run
// on for a long time without serving events again. The channel itself is
// not touched: it is in no thread until the sender splices it back.
// Caller (Thr_PurgeEvent, under Tcl_DeleteEvents) holds registryLock.
int
Thr_PurgeChannelEvent(Tcl_Event *evPtr)
{
    if (evPtr->proc != Thr_ReceiveChannel) {
        return 0;
    }
    auto *event = reinterpret_cast<ChannelMoveEvent *>(evPtr);
    if (event->record != nullptr) {
        Thr_AnswerMove(event->record, THR_TARGET_DIED);
    }
    return 1;
}

void
Thr_ChannelSweep(Tcl_ThreadId ending)
{
    ChannelMoveRecord *next = nullptr;
    for (ChannelMoveRecord *record = channelMoves; record != nullptr; record = next) {
        next = record->next;
        if (record->fromThread == ending) {
            // A sender never ends while it waits for its transfer, so nobody
            // will read this record. One still pending is left alone: its
            // event in the target still points at it.
            if (record->code != MOVE_PENDING) {
                Thr_UnlinkMove(record);
                Thr_FreeMove(record);
            }
        } else if (record->toThread == ending) {
            // Answers only a transfer still pending: one already taken keeps
            // its outcome for the sender, which has not yet collected it.
            Thr_AnswerMove(record, THR_TARGET_DIED);
        }
        // Parked channels outlive the thread that detached them.
    }
}
