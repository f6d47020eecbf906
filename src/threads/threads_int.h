// Private interface of the thread subsystem: the per-thread record, the
// registry and its lock, handle conversion, the records that carry sent work
// and its answers, and the command procedures of the thread:: table.
// Lock: registryLock, one plain mutex for the whole subsystem; it is never
// held while a script runs. It is taken before Tcl's own event-queue locks
// (events are queued and purged with it held), never after them.
#ifndef THREAD_THREADS_INT_H
#define THREAD_THREADS_INT_H

#include <atomic>

#include <tcl.h>

#include "common/common.h"
#include "common/lock.h"
#include "common/wait.h"
#include "threadpkg.h"

// Flags of ThreadRecord::flags.
constexpr int THR_IN_ERROR = 2;        // the thread refuses sends
constexpr int THR_UNWIND_ON_ERROR = 4; // a failing served script sets THR_IN_ERROR
// The main interpreter is safe and the child of no other interpreter: all
// that runs in the thread is sandboxed, so safe interpreters may reach it.
// Set by the owner, under registryLock, whenever its main interpreter is set.
constexpr int THR_SAFE = 8;

// Handle texts ("tid%p") are built in buffers of this size.
constexpr int THR_HANDLE_SIZE = 32;

extern Thr_Mutex registryLock;

struct NotifyRequest;
struct SendRequest;
struct SendResult;

// One piece of sent work being served, on the serving thread's stack.
struct Thr_ServingFrame {
    SendRequest *request;
    NotifyRequest *notify; // or null
    Thr_ServingFrame *outer;
};

// One per participating thread. A thread that registers itself (its first
// thread:: command) has it in Tcl thread-specific data, zero-filled on first
// use and freed by Tcl when the thread ends. A thread of thread::create gets
// it from its creator, who registers it before the thread runs, so that
// thread::create never waits for the new thread; the thread adopts it
// (Thr_AdoptRecord) and frees it after all its other exit handlers.
struct ThreadRecord {
    Tcl_ThreadId threadId;      // written when the record is linked
    Tcl_Interp *interp;         // written by the owner only; read by the owner only
    Tcl_Condition drainCond;    // event-mark throttled senders wait here, with registryLock
    int flags GUARDED_BY(registryLock);
    // The event loop must end. Set under registryLock, never cleared; the
    // loop tests it after every event without the lock.
    std::atomic<bool> loopStopped;
    int holdCount GUARDED_BY(registryLock);
    int queuedEvents GUARDED_BY(registryLock);
    // Events of the package queued to the thread (or held for it) and not
    // yet served or purged, for thread::info.
    std::atomic<int> pendingEvents;
    // > 0 throttles; 0 or below: off. Written under registryLock; the event
    // loop reads it without, so that with no mark set (the usual case) a
    // pass of the loop takes no lock that senders take.
    std::atomic<int> eventMark;
    ThreadRecord *next GUARDED_BY(registryLock);
    ThreadRecord *prev GUARDED_BY(registryLock);
    // An older linked record with the same id, hidden by this one in the
    // registry's table (thread_registry.cpp); normally null.
    ThreadRecord *sameIdOlder GUARDED_BY(registryLock);
    // The record whose thread this one is blocked on (a synchronous send, a
    // send held back by an event mark, thread::release -wait), else null.
    // Followed from record to record to refuse a wait that would close a
    // cycle. Set with waitResult by Thr_BeginWait and its caller. Points only to live records: a thread that ends clears every
    // waitingFor that names it.
    ThreadRecord *waitingFor GUARDED_BY(registryLock);
    // The answer that ends the wait (null while held back by an event mark):
    // a wait already answered no longer counts, even before its thread woke.
    SendResult *waitResult GUARDED_BY(registryLock);
    ThreadRecord *nextWaiter GUARDED_BY(registryLock); // links in the list of waiting threads
    ThreadRecord *prevWaiter GUARDED_BY(registryLock);
    // Senders blocked on drainCond; the thread does not end (and free the
    // record) before they have left.
    int drainWaiters GUARDED_BY(registryLock);
    // Replies to this thread's own asynchronous sends that were dropped
    // while purging its queue; their interpreter holds are released once the
    // purge is over. Owner only.
    NotifyRequest *droppedReplies;
    // Asynchronous sends of the thread to itself that have not finished,
    // oldest first, doubly linked through SendRequest::prevIdle/nextIdle so
    // that a finished one is unlinked at once. Each has one idle callback,
    // all with this record as client data; Tcl runs idle callbacks in the
    // order they were made, so each callback takes idleSendsNext, the oldest
    // send not yet begun. Sends before idleSendsNext are running (nested, or
    // abandoned by a script that ended the thread). Tcl drops idle callbacks
    // left at thread exit without running them; Thr_OnExit cancels them all
    // in one pass and frees these. Owner only.
    SendRequest *idleSendsHead;
    SendRequest *idleSendsTail;
    SendRequest *idleSendsNext;
    // The sent work this thread is serving, innermost first: frames on the
    // stack of Thr_ServeEvent, which its exit handler frees (or sends home
    // as dropped) if the work ends the thread where it runs. Owner only.
    Thr_ServingFrame *serving;
    // thread::cancel. The state and the handler are set by the owner before
    // the record is linked, or for a record its creator linked before its
    // starting time ends, while nothing marks the handler. The handler is
    // marked only under registryLock while the record is linked, and
    // deleted by the owner after it left the registry for good
    // (Thr_OnExit). The request waits there until the handler, run in the
    // owning thread, takes it.
    Thr_ScriptState *scriptState;
    Tcl_AsyncHandler cancelHandler;
    // What the thread waits for (common/wait.h); set with scriptState, then
    // read-only. A cancel interrupts its wait under registryLock.
    Thr_WaitRecord *waitRecord;
    int cancelPending GUARDED_BY(registryLock);
    int cancelFlags GUARDED_BY(registryLock);     // for Tcl_CancelEval
    unsigned cancelWord GUARDED_BY(registryLock); // scriptState's word when asked
    char *cancelMessage GUARDED_BY(registryLock); // null: Tcl's own message
    // A thread of thread::create is registered before it has run at all.
    // Until Tcl has made its event queue, events for it are held here in
    // order, linked through nextPtr, and Thr_OpenQueue queues them. Until
    // its start script runs (Thr_StartCancels), a cancellation asked for
    // waits in the fields above without its word or a mark: it is for the
    // start script, and the thread has no handler or script state yet.
    int queueHeld GUARDED_BY(registryLock);
    Tcl_Event *heldFirst GUARDED_BY(registryLock);
    Tcl_Event *heldLast GUARDED_BY(registryLock);
    int starting GUARDED_BY(registryLock);
};

// The calling thread's record: the adopted one, else its own in
// thread-specific data (allocated zero-filled by Tcl on first call).
ThreadRecord *Thr_OwnRecord();
// A record for a thread about to be created, zero-filled; Thr_FreeRecord
// frees one that never got its thread.
ThreadRecord *Thr_NewRecord();
void Thr_FreeRecord(ThreadRecord *record);
// Makes record, from Thr_NewRecord, the calling thread's own; it is freed
// when the thread ends, after every exit handler created after this call.
void Thr_AdoptRecord(ThreadRecord *record);

// Creates the thread:: commands in interp; run by Thread_Init.
int Thr_Init(Tcl_Interp *interp);

// Per-thread first use: registers the calling thread with interp as its main
// interpreter, once. When that interpreter has been deleted, the next
// interpreter of the thread to run a thread:: command becomes the main one.
void Thr_FirstUse(Tcl_Interp *interp);

// Clears record->interp when the interpreter is deleted (owner only).
void Thr_WatchInterp(ThreadRecord *record);
void Thr_UnwatchInterp(ThreadRecord *record);

// Registry operations. "REQUIRES" ones need registryLock held. Linking,
// unlinking and Thr_Lookup take constant time, whatever the number of
// registered threads; Thr_Lookup answers the newest linked record of an id.
// Thr_Link links the calling thread's own record; Thr_LinkStarting links
// one for the thread id that has not run yet (Thr_PrepareOwnRecord is then
// for the thread itself to call, before it needs what the preparation made).
void Thr_Link(ThreadRecord *record) REQUIRES(registryLock);
void Thr_LinkStarting(ThreadRecord *record, Tcl_ThreadId id) REQUIRES(registryLock);
void Thr_PrepareOwnRecord(ThreadRecord *record) REQUIRES(registryLock);
void Thr_Unlink(ThreadRecord *record) REQUIRES(registryLock);
void Thr_Unregister(ThreadRecord *record) EXCLUDES(registryLock);
ThreadRecord *Thr_Lookup(Tcl_ThreadId id) REQUIRES(registryLock);
int Thr_Snapshot(Tcl_ThreadId **ids) EXCLUDES(registryLock);
int Thr_IsAlive(Tcl_ThreadId id) EXCLUDES(registryLock);
// Queues an event to a registered thread and alerts it, or holds it while
// the thread has no event queue yet. Thr_OpenQueue, run by the owner once
// Tcl has made its queue and Thr_PrepareOwnRecord has run, queues what was
// held.
void Thr_QueueToThread(ThreadRecord *record, Tcl_Event *event, Tcl_QueuePosition position)
    REQUIRES(registryLock);
void Thr_OpenQueue(ThreadRecord *record) EXCLUDES(registryLock);

// Handles.
void Thr_FormatHandle(Tcl_ThreadId id, char *buffer);
int Thr_ParseHandle(Tcl_Interp *interp, Tcl_Obj *handle, Tcl_ThreadId *id);
void Thr_NoSuchThread(Tcl_Interp *interp, Tcl_ThreadId id);

// Sandboxes. A safe interpreter reaches only threads marked THR_SAFE; to it
// every other thread is one that does not exist. Trusted ones reach all.
// Thr_MarkSafety sets THR_SAFE from the record's main interpreter.
void Thr_MarkSafety(ThreadRecord *record) REQUIRES(registryLock);
int Thr_Reaches(Tcl_Interp *interp, const ThreadRecord *record) REQUIRES(registryLock);
// Thr_Lookup as the commands of interp see the registry.
ThreadRecord *Thr_LookupFrom(Tcl_Interp *interp, Tcl_ThreadId id) REQUIRES(registryLock);
// Whether the calling thread is reachable from interp; if not, leaves the
// no-such-thread message for it. For commands that act on their own thread.
int Thr_ReachesSelf(Tcl_Interp *interp) EXCLUDES(registryLock);
// Whether interp is the main interpreter of a THR_SAFE calling thread.
int Thr_OwnsThread(Tcl_Interp *interp) EXCLUDES(registryLock);

// thread::cancel (thread_cancel.cpp). Thr_PrepareCancel gives the calling
// thread's record its state and handler before it is linked, or before its
// starting time ends (Thr_StartCancels) for one its creator linked; Thr_DropCancel
// deletes them in the owning thread once the record has left the registry.
void Thr_PrepareCancel(ThreadRecord *record);
void Thr_DropCancel(ThreadRecord *record) EXCLUDES(registryLock);
// Ends the record's starting time: a request left meanwhile is taken as if
// it came now, as the start script begins.
void Thr_StartCancels(ThreadRecord *record) EXCLUDES(registryLock);

// Thread exit handler of the subsystem (clientData: emptyResultMarker or an
// allocated start-script copy to free).
void Thr_OnExit(ClientData clientData);

// thread::exit. The calling thread leaves the registry. A thread that runs
// under a top level of this library (Thr_OwnTopLevel) is marked as exiting
// and every evaluation in it is cancelled for unwinding; the command then
// returns the error, each caller of a script returns as soon as it sees
// Thr_Exiting(), and the top level ends the thread with exit code 666 from
// where no Tcl callback is on the stack, so Tcl releases everything it
// holds for those callbacks. Any other thread ends at once; the process's
// initial thread ends the process with status 666.
void Thr_ExitThread(Tcl_Interp *interp);

// Ends the calling thread with Tcl_ExitThread(code). Declared noreturn so
// that a sanitized caller unpoisons its stack first: the thread's frames are
// unwound by force and their epilogues never run, and the address
// sanitizer's own thread teardown later runs on that stack.
[[noreturn]] void Thr_EndThread(int code);

// Send flags.
constexpr int SEND_SYNC = 2;    // the sender waits for the answer
constexpr int SEND_AT_HEAD = 4; // queue at the head of the target's queue
// An error report of the package, sent on behalf of no script: it goes to
// the handler that trusted code chose, whatever interpreter failed.
constexpr int SEND_REPORT = 8;

struct SendRequest;
using Thr_RunProc = int (*)(Tcl_Interp *interp, SendRequest *request);

// One piece of work sent to a thread.
struct SendRequest {
    Thr_RunProc runProc;         // runs the work in interp
    char *payload;               // script text or variable name
    void (*freePayload)(char *); // frees the payload; null: it is in the request's block
    Tcl_Interp *interp;          // interpreter to run in; null: the target's main interpreter
    SendRequest *prevIdle;       // links in the sender's idleSends list (sends to
    SendRequest *nextIdle;       // itself only), towards older and newer sends
};

struct SendEvent;

// Through which a waiting thread receives an answer. Its fields are guarded
// by registryLock until the waiter has unlinked it from pendingResults.
struct SendResult {
    Tcl_Condition done;  // the waiter waits here
    int code;
    char *resultText;    // null until answered; emptyResultMarker for ""
    char *errorInfoText; // errors only, or null
    char *errorCodeText; // errors only, or null
    Tcl_ThreadId fromThread;
    Tcl_ThreadId toThread;
    SendEvent *event;
    SendResult *next;
    SendResult *prev;
    // The waiter's wait record while it waits (Thr_AwaitResult): the answer
    // clears the wait's edge in the graph of waits.
    Thr_WaitRecord *waiterWait;
    // The waiter gave up (thread::send -timeout, a cancel) while the work was queued or
    // running: the result is no longer its. Whoever ends the event (serving
    // it, purging it, or the target's exit sweep) unlinks and frees it.
    int abandoned;
};

// The request that sets the result variable of an asynchronous send: it goes
// to the target with the send, comes back filled as a request of its own and
// runs in the originating thread.
struct NotifyRequest : SendRequest {
    Tcl_ThreadId originThread;
    SendResult reply;            // only code and the three texts are used
    int dropped;                 // the work was dropped: only release the hold
    NotifyRequest *nextDropped;  // link in ThreadRecord::droppedReplies
};

// The Tcl event queued to the target thread.
struct SendEvent {
    Tcl_Event header;      // proc Thr_ServeEvent
    SendRequest *request;  // null for a wake-up event
    NotifyRequest *notify; // asynchronous send with a result variable
    SendResult *result;    // the sender waits for the answer
};

// Sending (thread_send.cpp).
int Thr_EvalScript(Tcl_Interp *interp, SendRequest *request);
SendRequest *Thr_ScriptRequest(const char *script, Tcl_Size length);
void Thr_DiscardRequest(ClientData request);
// A synchronous send to another thread gives up after timeoutMs
// milliseconds (THR_NO_TIMEOUT, or any negative value: never).
int Thr_Dispatch(Tcl_Interp *interp, Tcl_ThreadId target, SendRequest *request,
                 NotifyRequest *notify, int flags, Tcl_WideInt timeoutMs = THR_NO_TIMEOUT)
    EXCLUDES(registryLock);
int Thr_ServeEvent(Tcl_Event *event, int flags);
// At the thread's end: the work it was serving when something ended the
// thread where the work ran is freed, its replies sent home as dropped.
void Thr_DropServing(ThreadRecord *record) EXCLUDES(registryLock);
void Thr_FillResult(Tcl_Interp *interp, int code, SendResult *result);
void Thr_RunIdle(ClientData record);
void Thr_CancelIdleSends(ThreadRecord *record); // from Thr_OnExit, in the owning thread
int Thr_SetReplyVar(Tcl_Interp *interp, SendRequest *request);
// Event filter for Tcl_DeleteEvents, which is always called with
// registryLock held.
int Thr_PurgeEvent(Tcl_Event *event, ClientData clientData) REQUIRES(registryLock);
// Queues a SendEvent to the target record and alerts its thread.
void Thr_QueueSend(ThreadRecord *target, SendRequest *request, NotifyRequest *notify,
                   SendResult *result, int flags) REQUIRES(registryLock);
// A new SendResult from the calling thread to `to`, linked in pendingResults.
SendResult *Thr_NewPendingResult(Tcl_ThreadId to) REQUIRES(registryLock);
// Unlinks a SendResult from pendingResults and frees it with its texts.
void Thr_FreePendingResult(SendResult *result) REQUIRES(registryLock);
// Answers every wait aimed at the ending thread, drops those it made (but
// not those it gave up: they belong to their targets).
void Thr_PendingSweep(Tcl_ThreadId ending) REQUIRES(registryLock);
// Releases the interpreter holds of replies dropped by a purge (owner only,
// lock not held).
void Thr_ReleaseDroppedReplies(ThreadRecord *record) EXCLUDES(registryLock);

// Waits for another thread. Thr_BeginWait refuses (returns 0, leaving the
// deadlock message in interp) a wait on target that would close a cycle of
// waiting threads; otherwise it marks the caller as waiting for target.
int Thr_BeginWait(Tcl_Interp *interp, ThreadRecord *self, ThreadRecord *target)
    REQUIRES(registryLock);
void Thr_EndWait(ThreadRecord *self) REQUIRES(registryLock);
// Waits for the answer of result, a wait of self that words name in
// thread::info, until the deadline. TCL_OK: answered; the caller collects
// and frees it. TCL_ERROR: the time passed (timedOut set) or a cancel ended
// the wait (its error in interp); the result is no longer the caller's.
// registryLock is let go inside the waits and while a cancel is looked at.
int Thr_AwaitResult(Tcl_Interp *interp, ThreadRecord *self, SendResult *result, const char *words,
                    const Thr_Deadline &deadline, int *timedOut) REQUIRES(registryLock);
// An answer is in: the waiter's wait no longer counts in the graph.
void Thr_MarkAnswered(SendResult *result) REQUIRES(registryLock);
// The ending record: waits that name it are no longer followed.
void Thr_ForgetWaitsOn(ThreadRecord *ending) REQUIRES(registryLock);

// Error reports (thread_errors.cpp).
void Thr_ReportError(Tcl_Interp *interp);
// A failure of the error procedure itself: always written to stderr.
void Thr_ReportErrorToStderr(Tcl_Interp *interp);
int Thr_EvalErrorProc(Tcl_Interp *interp, SendRequest *request);

// Holds and the event loop (thread_life.cpp, thread_eventloop.cpp).
enum Thr_HoldOp { THR_HOLD = 1, THR_DROP = -1 };
int Thr_AdjustHolds(Tcl_Interp *interp, const Tcl_ThreadId *id, Thr_HoldOp op, int wait)
    EXCLUDES(registryLock);
int Thr_EventLoop(Tcl_Interp *interp) EXCLUDES(registryLock);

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
THR_COMMAND(Thr_CancelObjCmd);
THR_COMMAND(Thr_SandboxObjCmd);  // thread_sandbox.cpp
THR_COMMAND(Thr_InfoObjCmd);     // thread_info.cpp
#undef THR_COMMAND

// Channel moves (thread_channels.cpp). Thr_PurgeChannelEvent answers 1 for
// a queued channel-transfer event, which the caller then drops; the sweep
// answers the transfers from and to a thread that ends.
int Thr_PurgeChannelEvent(Tcl_Event *event) REQUIRES(registryLock); // called from Thr_PurgeEvent
void Thr_ChannelSweep(Tcl_ThreadId ending) REQUIRES(registryLock);

#endif // THREAD_THREADS_INT_H
