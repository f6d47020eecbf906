// thread::cancel: interrupting the script another thread runs. The request
// is left in the target's record and its asynchronous handler is marked,
// which Tcl runs in the target even inside a loop that serves no events; the
// handler cancels there only if the thread has stayed busy since the request
// (common/cancel.cpp); a thread blocked in a wait of the package is woken
// too (common/wait.cpp). Lock: registryLock, held while the request is left,
// the handler marked and the wait interrupted, and while the handler takes
// the request.
#include "threads/threads_int.h"

namespace {

// The asynchronous handler of a thread's record, run in that thread.
int
Thr_CancelHandler(ClientData clientData, Tcl_Interp *interp, int code)
{
    auto *record = static_cast<ThreadRecord *>(clientData);
    unsigned word = 0;
    int flags = 0;
    char *message = nullptr;
    {
        MutexGuard guard(&registryLock);
        if (!record->cancelPending) {
            return code;
        }
        record->cancelPending = 0;
        word = record->cancelWord;
        flags = record->cancelFlags;
        message = record->cancelMessage;
        record->cancelMessage = nullptr;
    }
    Thr_CancelOwnScript(record->interp, interp, word, flags, message);
    Thr_FreeText(message);
    return code;
}

} // namespace

void
Thr_PrepareCancel(ThreadRecord *record)
{
    if (record->cancelHandler == nullptr) {
        record->scriptState = Thr_OwnScriptState();
        record->waitRecord = Thr_OwnWaitRecord();
        if (record->scriptState->changedUs.load(std::memory_order_relaxed) == 0) {
            record->scriptState->changedUs.store(Thr_NowUs(), std::memory_order_relaxed);
        }
        record->cancelHandler = Tcl_AsyncCreate(Thr_CancelHandler, record);
    }
}

void
Thr_StartCancels(ThreadRecord *record)
{
    MutexGuard guard(&registryLock);
    record->starting = 0;
    if (record->cancelPending) {
        // As if asked now, as the start script begins.
        record->cancelWord = Thr_ScriptWord(record->scriptState);
        Tcl_AsyncMark(record->cancelHandler);
    }
}

void
Thr_DropCancel(ThreadRecord *record)
{
    {
        MutexGuard guard(&registryLock);
        record->cancelPending = 0;
        Thr_FreeText(record->cancelMessage);
        record->cancelMessage = nullptr;
    }
    if (record->cancelHandler != nullptr) {
        Tcl_AsyncDelete(record->cancelHandler);
        record->cancelHandler = nullptr;
    }
}

// thread::cancel ?-unwind? ?--? id ?result?
int
Thr_CancelObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"-unwind", "--", nullptr};
    enum CancelOption { CANCEL_UNWIND, CANCEL_LAST };
    Thr_FirstUse(interp);
    int flags = 0;
    int i = 1;
    for (; i < objc && Tcl_GetString(objv[i])[0] == '-'; i++) {
        int index = 0;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (index == CANCEL_LAST) {
            i++;
            break;
        }
        flags |= TCL_CANCEL_UNWIND;
    }
    if (objc - i < 1 || objc - i > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-unwind? ?--? id ?result?");
        return TCL_ERROR;
    }
    Tcl_ThreadId id;
    if (Thr_ParseHandle(interp, objv[i], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!Thr_CanCancelEval()) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("cancelling a script needs Tcl 8.6", -1));
        return TCL_ERROR;
    }
    // An empty result stands for Tcl's own message, as for interp cancel.
    Tcl_Size length = 0;
    const char *result = i + 1 < objc ? Tcl_GetStringFromObj(objv[i + 1], &length) : nullptr;
    MutexGuard guard(&registryLock);
    ThreadRecord *record = Thr_LookupFrom(interp, id);
    if (record == nullptr) {
        Thr_NoSuchThread(interp, id);
        return TCL_ERROR;
    }
    // A request not yet taken is replaced, but an unwinding asked for stays.
    const int wasPending = record->cancelPending;
    if (!wasPending) {
        record->cancelFlags = 0;
    }
    record->cancelPending = 1;
    record->cancelFlags |= flags;
    Thr_FreeText(record->cancelMessage);
    record->cancelMessage = length > 0 ? Thr_CopyString(result, length) : nullptr;
    if (!record->starting) {
        record->cancelWord = Thr_ScriptWord(record->scriptState);
        // A request still pending outside the starting time has its handler
        // marked already, and the handler reads the request only under this
        // lock, so it takes this one. Marking again would only alert the
        // thread again, which makes Tcl walk its list of every thread's
        // notifier.
        if (!wasPending) {
            Tcl_AsyncMark(record->cancelHandler);
        }
        // A thread blocked in a wait of the package runs no handler until
        // the wait ends: the wait is woken to run it and see whether it
        // must end.
        if (record->waitRecord != nullptr) {
            Thr_InterruptWait(record->waitRecord, &registryLock);
        }
    }
    return TCL_OK;
}
