// Sending scripts between threads: the send records, Thr_Dispatch and the
// event procedure that serves sent work, the replies of asynchronous sends
// with a result variable, the purge of queued work, the answers to waiters
// whose target ends, and the refusal of waits that would close a cycle.
// Commands thread::send and thread::broadcast. Lock: registryLock only,
// taken before Tcl's event-queue locks; no script runs with it held.
#include <cstring>
#include <new>

#include "threads/threads_int.h"

namespace {

SendResult *pendingResults GUARDED_BY(registryLock) = nullptr;

// Threads blocked in a wait on another thread, doubly linked through
// ThreadRecord::nextWaiter and prevWaiter, so that a wait ends in constant
// time however many threads wait.
ThreadRecord *waitersHead GUARDED_BY(registryLock) = nullptr;

// A chain of waits can be no longer than the number of waiting threads; the
// bound only guards the walk against a corrupted chain.
constexpr int THR_MAX_WAIT_CHAIN = 1 << 16;

void
Thr_FreePayload(char *payload)
{
    Tcl_Free(payload);
}

// Sets the answer of a still pending result and wakes its waiter. An answer
// that is already in is never overwritten: its waiter may not have collected
// it yet.
void
Thr_AnswerDied(SendResult *result) REQUIRES(registryLock)
{
    if (result->resultText != nullptr) {
        return;
    }
    result->code = TCL_ERROR;
    result->errorInfoText = nullptr;
    result->errorCodeText = nullptr;
    result->resultText = Thr_CopyString(THR_TARGET_DIED);
    Thr_MarkAnswered(result);
    Tcl_ConditionNotify(&result->done);
}

// The work of a result will never be answered from its target: a waiter
// still there gets "target thread died", a result given up is freed.
void
Thr_EndResult(SendResult *result) REQUIRES(registryLock)
{
    if (result->abandoned) {
        Thr_FreePendingResult(result);
    } else {
        Thr_AnswerDied(result);
    }
}

// "send to thread "<id>" timed out", errorCode THREAD TIMEOUT <id>.
void
Thr_SendTimedOut(Tcl_Interp *interp, Tcl_ThreadId target)
{
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(target, handle);
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "send to thread \"", handle, "\" timed out", nullptr);
    Tcl_SetErrorCode(interp, "THREAD", "TIMEOUT", handle, nullptr);
}

// Sends the reply of an asynchronous send back to the thread that issued it.
// Replies bypass the event-mark throttle and the error state: the serving
// thread must never block on its client, and the reply answers work that the
// origin asked for. An origin that is no longer registered cannot be reached
// safely (its id may already name another thread), so the reply is dropped.
void
Thr_ReturnReply(NotifyRequest *notify) REQUIRES(registryLock)
{
    ThreadRecord *origin = Thr_Lookup(notify->originThread);
    if (origin == nullptr) {
        Thr_DiscardRequest(notify);
        return;
    }
    Thr_QueueSend(origin, notify, nullptr, nullptr, 0);
}


// Reports a failed request: a failing error procedure goes to stderr, so it
// is never called again for its own failure.
void
Thr_ReportFailure(Tcl_Interp *interp, Thr_RunProc runProc)
{
    if (runProc == Thr_EvalErrorProc) {
        Thr_ReportErrorToStderr(interp);
    } else {
        Thr_ReportError(interp);
    }
}

} // namespace

int
Thr_EvalScript(Tcl_Interp *interp, SendRequest *request)
{
    return Tcl_EvalEx(interp, request->payload, -1, TCL_EVAL_GLOBAL);
}

SendRequest *
Thr_ScriptRequest(const char *script, Tcl_Size length)
{
    if (length < 0) {
        length = static_cast<Tcl_Size>(std::strlen(script));
    }
    // One block for the request and its script, freed as one.
    auto *request = Thr_Alloc<SendRequest>(sizeof(SendRequest) + static_cast<size_t>(length) + 1);
    request->runProc = Thr_EvalScript;
    request->payload = reinterpret_cast<char *>(request + 1);
    std::memcpy(request->payload, script, static_cast<size_t>(length));
    request->payload[length] = '\0';
    request->freePayload = nullptr;
    request->interp = nullptr;
    return request;
}

void
Thr_DiscardRequest(ClientData clientData)
{
    auto *request = static_cast<SendRequest *>(clientData);
    if (request == nullptr) {
        return;
    }
    if (request->payload != nullptr && request->freePayload != nullptr) {
        request->freePayload(request->payload);
    }
    if (request->runProc == Thr_SetReplyVar) {
        auto *notify = static_cast<NotifyRequest *>(request);
        Thr_FreeText(notify->reply.resultText);
        Thr_FreeText(notify->reply.errorInfoText);
        Thr_FreeText(notify->reply.errorCodeText);
        Tcl_Free(reinterpret_cast<char *>(notify));
        return;
    }
    Tcl_Free(reinterpret_cast<char *>(request));
}

void
Thr_QueueSend(ThreadRecord *target, SendRequest *request, NotifyRequest *notify,
              SendResult *result, int flags)
{
    auto *event = reinterpret_cast<SendEvent *>(Tcl_Alloc(sizeof(SendEvent)));
    event->header.proc = Thr_ServeEvent;
    event->header.nextPtr = nullptr;
    event->request = request;
    event->notify = notify;
    event->result = result;
    if (result != nullptr) {
        result->event = event;
    }
    target->pendingEvents.fetch_add(1, std::memory_order_relaxed);
    Thr_QueueToThread(target, &event->header,
                      (flags & SEND_AT_HEAD) ? TCL_QUEUE_HEAD : TCL_QUEUE_TAIL);
}

SendResult *
Thr_NewPendingResult(Tcl_ThreadId to)
{
    auto *result = reinterpret_cast<SendResult *>(Tcl_Alloc(sizeof(SendResult)));
    std::memset(static_cast<void *>(result), 0, sizeof(*result));
    result->fromThread = Tcl_GetCurrentThread();
    result->toThread = to;
    result->next = pendingResults;
    if (pendingResults != nullptr) {
        pendingResults->prev = result;
    }
    pendingResults = result;
    return result;
}

void
Thr_FreePendingResult(SendResult *result)
{
    if (result->prev != nullptr) {
        result->prev->next = result->next;
    } else if (pendingResults == result) {
        pendingResults = result->next;
    }
    if (result->next != nullptr) {
        result->next->prev = result->prev;
    }
    Tcl_ConditionFinalize(&result->done);
    Thr_FreeText(result->resultText);
    Thr_FreeText(result->errorInfoText);
    Thr_FreeText(result->errorCodeText);
    Tcl_Free(reinterpret_cast<char *>(result));
}

void
Thr_PendingSweep(Tcl_ThreadId ending)
{
    SendResult *next = nullptr;
    for (SendResult *result = pendingResults; result != nullptr; result = next) {
        next = result->next;
        if (result->fromThread == ending && !result->abandoned) {
            Thr_FreePendingResult(result);
        } else if (result->toThread == ending) {
            Thr_EndResult(result);
        }
    }
}

namespace {

// Whether the thread of a waiting record is still held: its answer is not in
// yet, or the target it is held back by still has more queued than its mark.
int
Thr_StillWaiting(const ThreadRecord *waiter) REQUIRES(registryLock)
{
    const ThreadRecord *target = waiter->waitingFor;
    if (target == nullptr) {
        return 0;
    }
    if (waiter->waitResult != nullptr) {
        return waiter->waitResult->resultText == nullptr;
    }
    return Thr_Lookup(target->threadId) == target && target->eventMark > 0 &&
           target->queuedEvents > target->eventMark;
}

// Appends a send of the thread to itself to its list; the owner only.
void
Thr_LinkIdleSend(ThreadRecord *record, SendRequest *request)
{
    request->prevIdle = record->idleSendsTail;
    request->nextIdle = nullptr;
    if (record->idleSendsTail != nullptr) {
        record->idleSendsTail->nextIdle = request;
    } else {
        record->idleSendsHead = request;
    }
    record->idleSendsTail = request;
    if (record->idleSendsNext == nullptr) {
        record->idleSendsNext = request;
    }
}

// Takes a finished send off the list; the owner only.
void
Thr_UnlinkIdleSend(ThreadRecord *record, SendRequest *request)
{
    if (request->prevIdle != nullptr) {
        request->prevIdle->nextIdle = request->nextIdle;
    } else {
        record->idleSendsHead = request->nextIdle;
    }
    if (request->nextIdle != nullptr) {
        request->nextIdle->prevIdle = request->prevIdle;
    } else {
        record->idleSendsTail = request->prevIdle;
    }
    request->prevIdle = request->nextIdle = nullptr;
}

} // namespace

int
Thr_BeginWait(Tcl_Interp *interp, ThreadRecord *self, ThreadRecord *target)
{
    ThreadRecord *link = target;
    for (int hops = 0; link != nullptr && hops < THR_MAX_WAIT_CHAIN; hops++) {
        if (link == self) {
            char handle[THR_HANDLE_SIZE];
            Thr_FormatHandle(target->threadId, handle);
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "deadlock: thread \"", handle, "\" is waiting for this thread",
                             nullptr);
            return 0;
        }
        link = Thr_StillWaiting(link) ? link->waitingFor : nullptr;
    }
    // A cycle through the package's locks: a thread waits for a mutex this
    // one holds, or for a send that a thread waiting for such a lock serves.
    Thr_WaitRecord *wait = self->waitRecord != nullptr ? self->waitRecord : Thr_OwnWaitRecord();
    Tcl_ThreadId blocker = nullptr;
    if (!Thr_WaitGraphEnter(wait, nullptr, nullptr, target->threadId, &blocker)) {
        Thr_DeadlockError(interp, blocker);
        return 0;
    }
    self->waitingFor = target;
    self->waitResult = nullptr;
    self->prevWaiter = nullptr;
    self->nextWaiter = waitersHead;
    if (waitersHead != nullptr) {
        waitersHead->prevWaiter = self;
    }
    waitersHead = self;
    return 1;
}

int
Thr_AwaitResult(Tcl_Interp *interp, ThreadRecord *self, SendResult *result, const char *words,
                const Thr_Deadline &deadline, int *timedOut)
{
    Thr_WaitRecord *wait = self->waitRecord != nullptr ? self->waitRecord : Thr_OwnWaitRecord();
    result->waiterWait = wait;
    Thr_WaitFrame frame;
    Thr_WaitBegin(wait, &frame, words, &registryLock, &result->done, nullptr, 0, 1);
    int code = TCL_OK;
    *timedOut = 0;
    for (;;) {
        // Woken by the target when it has served the event, by the purge of
        // the event when the target's loop ends, by the target's exit sweep,
        // by a cancel (Thr_InterruptWait), or, for a limited wait, by its
        // time limit.
        while (result->resultText == nullptr && !Thr_DeadlinePassed(deadline) &&
               !Thr_WaitInterrupted(wait)) {
            if (deadline.limited) {
                Tcl_Time left;
                Thr_TimeLeft(deadline, &left);
                registryLock.Wait(&result->done, &left);
            } else {
                registryLock.Wait(&result->done);
            }
        }
        if (result->resultText != nullptr || !Thr_WaitInterrupted(wait)) {
            break;
        }
        // The cancel handler takes registryLock.
        registryLock.Unlock();
        code = Thr_WaitCheck(interp, wait);
        registryLock.Lock();
        if (code != TCL_OK) {
            break;
        }
    }
    Thr_WaitEnd(wait, &frame);
    result->waiterWait = nullptr;
    if (code != TCL_OK && result->resultText != nullptr) {
        // Answered while the cancel was looked at: the answer is dropped.
        Thr_FreePendingResult(result);
        return TCL_ERROR;
    }
    if (code != TCL_OK || result->resultText == nullptr) {
        result->abandoned = 1;
        *timedOut = code == TCL_OK;
        return TCL_ERROR;
    }
    return TCL_OK;
}

void
Thr_MarkAnswered(SendResult *result)
{
    if (!result->abandoned && result->waiterWait != nullptr) {
        result->waiterWait->sendTarget.store(nullptr, std::memory_order_release);
    }
}

void
Thr_EndWait(ThreadRecord *self)
{
    if (self->waitRecord != nullptr) {
        Thr_WaitGraphLeave(self->waitRecord);
    }
    self->waitingFor = nullptr;
    self->waitResult = nullptr;
    if (self->prevWaiter != nullptr) {
        self->prevWaiter->nextWaiter = self->nextWaiter;
    } else if (waitersHead == self) {
        waitersHead = self->nextWaiter;
    }
    if (self->nextWaiter != nullptr) {
        self->nextWaiter->prevWaiter = self->prevWaiter;
    }
    self->nextWaiter = nullptr;
    self->prevWaiter = nullptr;
}

void
Thr_ForgetWaitsOn(ThreadRecord *ending)
{
    for (ThreadRecord *waiter = waitersHead; waiter != nullptr; waiter = waiter->nextWaiter) {
        if (waiter->waitingFor == ending) {
            waiter->waitingFor = nullptr;
        }
    }
}

namespace {

// What Thr_Dispatch found for a target it does not queue to at once.
enum Thr_TargetState { THR_TARGET_SELF, THR_TARGET_MISSING, THR_TARGET_IN_ERROR };

// Queues work for another registered thread; a synchronous send, and an
// asynchronous one held back by the target's event mark, wait here with the
// lock released only inside the waits.
int
Thr_DispatchRemote(Tcl_Interp *interp, ThreadRecord *self, ThreadRecord *record,
                   SendRequest *request, NotifyRequest *notify, int flags, Tcl_WideInt timeoutMs)
    REQUIRES(registryLock)
{
    Tcl_ThreadId target = record->threadId;
    // Decided before anything is queued, so that a refused wait leaves no
    // trace: the script is not run anywhere.
    int throttled = !(flags & SEND_SYNC) && record->eventMark > 0 &&
                    record->queuedEvents + 1 > record->eventMark;
    if (((flags & SEND_SYNC) || throttled) && !Thr_BeginWait(interp, self, record)) {
        Thr_DiscardRequest(request);
        Thr_DiscardRequest(notify);
        return TCL_ERROR;
    }

    if (record->eventMark > 0) {
        record->queuedEvents++;
    }
    if (notify != nullptr) {
        // Released in the originating thread once the reply was served there.
        Tcl_Preserve(notify->interp);
    }
    SendResult *result = nullptr;
    if (flags & SEND_SYNC) {
        result = Thr_NewPendingResult(target);
        self->waitResult = result;
    }
    Thr_QueueSend(record, request, notify, result, flags);

    if (!(flags & SEND_SYNC)) {
        if (throttled) {
            // Woken by each pass of the target's event loop, by a change of
            // its event mark, and when it leaves its loop or ends; the record
            // stays valid while drainWaiters counts this thread.
            record->drainWaiters++;
            while (Thr_Lookup(target) == record && record->eventMark > 0 &&
                   record->queuedEvents > record->eventMark) {
                registryLock.Wait(&record->drainCond);
            }
            if (--record->drainWaiters == 0) {
                Tcl_ConditionNotify(&record->drainCond);
            }
            Thr_EndWait(self);
        }
        return TCL_OK;
    }

    Tcl_ResetResult(interp);
    const Thr_Deadline deadline = Thr_DeadlineIn(timeoutMs);
    char words[THR_HANDLE_SIZE + 8] = "send ";
    Thr_FormatHandle(target, words + 5);
    int timedOut = 0;
    int answered = Thr_AwaitResult(interp, self, result, words, deadline, &timedOut);
    Thr_EndWait(self);
    if (answered != TCL_OK) {
        // The script goes on in the target; whoever ends its event frees
        // the result, and this thread never touches it again.
        if (timedOut) {
            Thr_SendTimedOut(interp, target);
        }
        return TCL_ERROR;
    }
    int code = result->code;
    if (code == TCL_ERROR) {
        Thr_SetRemoteError(interp, result->resultText, result->errorCodeText, result->errorInfoText);
    } else {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(result->resultText, -1));
    }
    Thr_FreePendingResult(result);
    return code;
}

} // namespace

void
Thr_DropServing(ThreadRecord *record)
{
    for (Thr_ServingFrame *frame = record->serving; frame != nullptr; frame = frame->outer) {
        Thr_DiscardRequest(frame->request);
        if (frame->notify != nullptr) {
            // No reply will be made. The origin still holds its interpreter
            // for the reply; the notice of the drop lets it give that back.
            frame->notify->dropped = 1;
            MutexGuard guard(&registryLock);
            Thr_ReturnReply(frame->notify);
        }
    }
    record->serving = nullptr;
}

int
Thr_Dispatch(Tcl_Interp *interp, Tcl_ThreadId target, SendRequest *request, NotifyRequest *notify,
             int flags, Tcl_WideInt timeoutMs)
{
    ThreadRecord *self = Thr_OwnRecord();
    Thr_TargetState state = THR_TARGET_MISSING;
    {
        MutexGuard guard(&registryLock);
        ThreadRecord *record = Thr_Lookup(target);
        // Work for the own thread runs in the sending interpreter itself, so a
        // safe sender may send there; any other thread it must be able to reach.
        if (record != nullptr && target != Tcl_GetCurrentThread() && !(flags & SEND_REPORT) &&
            !Thr_Reaches(interp, record)) {
            record = nullptr;
        }
        if (record == nullptr) {
            state = THR_TARGET_MISSING;
        } else if (record->flags & THR_IN_ERROR) {
            state = THR_TARGET_IN_ERROR;
        } else if (target == Tcl_GetCurrentThread()) {
            state = THR_TARGET_SELF;
        } else {
            return Thr_DispatchRemote(interp, self, record, request, notify, flags, timeoutMs);
        }
    }

    if (state != THR_TARGET_SELF) {
        Thr_DiscardRequest(request);
        Thr_DiscardRequest(notify);
        Tcl_ResetResult(interp);
        if (state == THR_TARGET_MISSING) {
            Thr_NoSuchThread(interp, target);
        } else {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("thread is in error", -1));
        }
        return TCL_ERROR;
    }
    if (flags & SEND_SYNC) {
        int code = request->runProc(interp, request);
        Thr_DiscardRequest(request);
        return code;
    }
    request->interp = interp;
    Thr_LinkIdleSend(self, request);
    Tcl_Preserve(interp);
    Tcl_DoWhenIdle(Thr_RunIdle, self);
    return TCL_OK;
}

int
Thr_ServeEvent(Tcl_Event *eventPtr, int)
{
    ThreadRecord *record = Thr_OwnRecord();
    auto *event = reinterpret_cast<SendEvent *>(eventPtr);
    SendRequest *request = event->request;
    NotifyRequest *notify = event->notify;
    SendResult *result = event->result;
    record->pendingEvents.fetch_sub(1, std::memory_order_relaxed);

    // A reply coming home carries the hold that the send put on the
    // originating interpreter.
    Tcl_Interp *heldInterp =
        (request != nullptr && request->runProc == Thr_SetReplyVar) ? request->interp : nullptr;
    Tcl_Interp *interp =
        (request != nullptr && request->interp != nullptr) ? request->interp : record->interp;
    if (interp != nullptr && Tcl_InterpDeleted(interp)) {
        interp = nullptr;
    }
    Thr_RunProc runProc = request != nullptr ? request->runProc : nullptr;

    int code = TCL_ERROR;
    if (interp != nullptr) {
        Tcl_Preserve(interp);
        Tcl_ResetResult(interp);
        if (request != nullptr) {
            // Freed, or sent home as dropped, by the thread's exit handler
            // if the work ends the thread where it runs.
            Thr_ServingFrame serving{request, notify, record->serving};
            record->serving = &serving;
            Thr_ScriptFrame frame;
            Thr_EnterScript(&frame);
            code = request->runProc(interp, request);
            Thr_LeaveFrame(&frame);
            record->serving = serving.outer;
        } else {
            code = TCL_OK;
        }
    }
    Thr_DiscardRequest(request);

    // The work ran thread::exit: its error is the unwinding, and the thread
    // is ending, so no answer or report is made from it.
    int exiting = Thr_Exiting();
    if (result != nullptr) {
        MutexGuard guard(&registryLock);
        if (exiting) {
            Thr_EndResult(result);
        } else if (result->abandoned) {
            // The sender gave up waiting: nobody reads this answer.
            Thr_FreePendingResult(result);
        } else if (result->resultText == nullptr) {
            Thr_FillResult(interp, code, result);
            Thr_MarkAnswered(result);
            Tcl_ConditionNotify(&result->done);
        }
    } else if (notify != nullptr && exiting) {
        notify->dropped = 1;
        MutexGuard guard(&registryLock);
        Thr_ReturnReply(notify);
    } else if (notify != nullptr) {
        if (code == TCL_ERROR && interp != nullptr) {
            Thr_ReportError(interp);
        }
        Thr_FillResult(interp, code, &notify->reply);
        MutexGuard guard(&registryLock);
        Thr_ReturnReply(notify);
    } else if (code == TCL_ERROR && interp != nullptr && !exiting) {
        Thr_ReportFailure(interp, runProc);
    }

    if (interp != nullptr) {
        Tcl_Release(interp);
    }
    if (heldInterp != nullptr) {
        Tcl_Release(heldInterp);
    }

    if (code != TCL_OK && !exiting) {
        MutexGuard guard(&registryLock);
        if (record->flags & THR_UNWIND_ON_ERROR) {
            record->flags |= THR_IN_ERROR;
            if (record->holdCount == 0) {
                record->loopStopped = true;
            }
        }
    }
    return 1;
}

void
Thr_FillResult(Tcl_Interp *interp, int code, SendResult *result)
{
    if (interp == nullptr) {
        result->code = TCL_ERROR;
        result->resultText = Thr_CopyString("no target interp!");
        result->errorCodeText = Thr_CopyString("THREAD");
        result->errorInfoText = Thr_CopyString("");
        return;
    }
    Thr_CaptureOutcome(interp, code, &result->resultText, &result->errorCodeText,
                       &result->errorInfoText);
    result->code = code;
}

void
Thr_RunIdle(ClientData clientData)
{
    auto *record = static_cast<ThreadRecord *>(clientData);
    SendRequest *request = record->idleSendsNext;
    if (request == nullptr) {
        return;  // never: there is one callback per linked send
    }
    // Taken before the script runs: a script that serves idle callbacks
    // (update) runs the sends after it from nested calls.
    record->idleSendsNext = request->nextIdle;
    Tcl_Interp *interp = request->interp;
    if (!Tcl_InterpDeleted(interp)) {
        Thr_ScriptFrame frame;
        Thr_EnterScript(&frame);
        int code = request->runProc(interp, request);
        Thr_LeaveFrame(&frame);
        if (code != TCL_OK && !Thr_Exiting()) {
            Thr_ReportFailure(interp, request->runProc);
        }
    }
    // Unlinked only now: a script that ends the thread leaves the request
    // to Thr_CancelIdleSends.
    Thr_UnlinkIdleSend(record, request);
    Tcl_Release(interp);
    Thr_DiscardRequest(request);
}

void
Thr_CancelIdleSends(ThreadRecord *record)
{
    if (record->idleSendsHead == nullptr) {
        return;
    }
    // Every callback has the same client data: one pass removes them all.
    Tcl_CancelIdleCall(Thr_RunIdle, record);
    while (record->idleSendsHead != nullptr) {
        SendRequest *request = record->idleSendsHead;
        record->idleSendsHead = request->nextIdle;
        Tcl_Release(request->interp);
        Thr_DiscardRequest(request);
    }
    record->idleSendsTail = nullptr;
    record->idleSendsNext = nullptr;
}

int
Thr_SetReplyVar(Tcl_Interp *interp, SendRequest *request)
{
    auto *notify = static_cast<NotifyRequest *>(request);
    if (notify->dropped) {
        return TCL_OK;
    }
    SendResult *reply = &notify->reply;
    Tcl_Obj *value = Tcl_NewStringObj(reply->resultText != nullptr ? reply->resultText : "", -1);
    Tcl_IncrRefCount(value);
    Thr_FreeText(reply->resultText);
    reply->resultText = nullptr;
    if (Tcl_SetVar2Ex(interp, notify->payload, nullptr, value,
                      TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
        Tcl_DecrRefCount(value);
        // The report is built from errorInfo, which a failed variable write
        // leaves as it was; starting the error information here puts Tcl's
        // message in it.
        Tcl_AddErrorInfo(interp, "\n    (storing the reply of thread::send -async)");
        return TCL_ERROR;
    }
    if (reply->code == TCL_ERROR) {
        // Set on the interpreter itself: a background-error handler reads
        // the return options, not the global variables.
        Thr_SetRemoteError(interp, Tcl_GetString(value), reply->errorCodeText,
                           reply->errorInfoText);
        Tcl_BackgroundError(interp);
    }
    Tcl_DecrRefCount(value);
    return TCL_OK;
}

int
Thr_PurgeEvent(Tcl_Event *eventPtr, ClientData)
{
    if (eventPtr->proc != Thr_ServeEvent) {
        return Thr_PurgeChannelEvent(eventPtr) ? 1 : 0;
    }
    auto *event = reinterpret_cast<SendEvent *>(eventPtr);
    Thr_OwnRecord()->pendingEvents.fetch_sub(1, std::memory_order_relaxed);
    if (event->result != nullptr) {
        // The work will never run here: answer its sender now rather than
        // when this thread exits, which may be much later.
        Thr_EndResult(event->result);
    }
    SendRequest *request = event->request;
    if (request != nullptr && request->runProc == Thr_SetReplyVar) {
        // A reply to one of this thread's own sends: its interpreter hold is
        // released after the purge, outside Tcl's queue lock.
        auto *reply = static_cast<NotifyRequest *>(request);
        ThreadRecord *record = Thr_OwnRecord();
        reply->nextDropped = record->droppedReplies;
        record->droppedReplies = reply;
    } else {
        Thr_DiscardRequest(request);
    }
    if (event->notify != nullptr) {
        // The origin must release its interpreter hold itself, in its own
        // thread: send the notice home.
        event->notify->dropped = 1;
        Thr_ReturnReply(event->notify);
    }
    return 1;
}

void
Thr_ReleaseDroppedReplies(ThreadRecord *record)
{
    while (record->droppedReplies != nullptr) {
        NotifyRequest *reply = record->droppedReplies;
        record->droppedReplies = reply->nextDropped;
        Tcl_Interp *interp = reply->interp;
        Thr_DiscardRequest(reply);
        Tcl_Release(interp);
    }
}

// thread::send ?-async? ?-head? ?-timeout ms? id script ?varName?
int
Thr_SendObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // A call without -timeout is told the usage it always was.
    constexpr const char *plainUsage = "?-async? ?-head? id script ?varName?";
    constexpr const char *usage = "?-async? ?-head? ?-timeout ms? id script ?varName?";
    Thr_FirstUse(interp);
    int flags = SEND_SYNC;
    Tcl_Obj *timeout = nullptr;
    // The words of -timeout pairs, beside the six words at most of a send.
    int timeoutWords = 0;
    int i = 1;
    for (; i < objc; i++) {
        const char *word = Tcl_GetString(objv[i]);
        if (std::strcmp(word, "-async") == 0) {
            flags &= ~SEND_SYNC;
        } else if (std::strcmp(word, "-head") == 0) {
            flags |= SEND_AT_HEAD;
        } else if (std::strcmp(word, "-timeout") == 0 && i + 3 < objc) {
            // Only where its value, an id and a script follow: in a shorter
            // call the word is read as the handle, as it always was.
            timeout = objv[++i];
            timeoutWords += 2;
        } else {
            break;
        }
    }
    // A limit on an answer that nobody waits for means nothing.
    int words = objc - timeoutWords;
    if (words < 3 || words > 6 || i + 1 >= objc || (timeout != nullptr && !(flags & SEND_SYNC))) {
        Tcl_WrongNumArgs(interp, 1, objv, timeout != nullptr ? usage : plainUsage);
        return TCL_ERROR;
    }
    Tcl_WideInt timeoutMs = THR_NO_TIMEOUT;
    if (timeout != nullptr && Thr_GetTimeout(interp, timeout, &timeoutMs) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_ThreadId target;
    if (Thr_ParseHandle(interp, objv[i], &target) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Size scriptLength = 0;
    const char *script = Tcl_GetStringFromObj(objv[i + 1], &scriptLength);
    Tcl_Obj *varName = (i + 2 < objc) ? objv[i + 2] : nullptr;

    NotifyRequest *notify = nullptr;
    if (!(flags & SEND_SYNC) && varName != nullptr) {
        if (target == Tcl_GetCurrentThread()) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("can't notify self", -1));
            return TCL_ERROR;
        }
        notify = reinterpret_cast<NotifyRequest *>(Tcl_Alloc(sizeof(NotifyRequest)));
        new (notify) NotifyRequest{};
        notify->runProc = Thr_SetReplyVar;
        notify->payload = Thr_CopyString(Tcl_GetString(varName));
        notify->freePayload = Thr_FreePayload;
        notify->interp = interp;
        notify->originThread = Tcl_GetCurrentThread();
    }

    int code = Thr_Dispatch(interp, target, Thr_ScriptRequest(script, scriptLength), notify, flags,
                            timeoutMs);
    if ((flags & SEND_SYNC) && varName != nullptr) {
        if (Tcl_ObjSetVar2(interp, varName, nullptr, Tcl_GetObjResult(interp), TCL_LEAVE_ERR_MSG) ==
            nullptr) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
        return TCL_OK;
    }
    return code;
}

// thread::broadcast script
int
Thr_BroadcastObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "script");
        return TCL_ERROR;
    }
    Tcl_ThreadId *ids = nullptr;
    int count = Thr_Snapshot(&ids);
    if (count == 0) {
        return TCL_OK;
    }
    Tcl_Size length = 0;
    const char *script = Tcl_GetStringFromObj(objv[1], &length);
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    for (int i = 0; i < count; i++) {
        if (ids[i] != self) {
            // A thread in error or gone meanwhile is skipped.
            (void)Thr_Dispatch(interp, ids[i], Thr_ScriptRequest(script, length), nullptr, 0);
        }
    }
    Tcl_Free(reinterpret_cast<char *>(ids));
    Tcl_ResetResult(interp);
    return TCL_OK;
}
