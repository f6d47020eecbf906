// Script failures that no sender waits for: their report on stderr or to
// the error procedure, and thread::errorproc. (A failure that a sender waits
// for goes back to it through Thr_SetRemoteError of src/common.)
// Lock: registryLock, only briefly for the error-procedure setting; it is
// released before a report is dispatched.
#include <cstring>

#include "threads/threads_int.h"

namespace {

char *errorHandlerName GUARDED_BY(registryLock) = nullptr;
Tcl_ThreadId errorHandlerThread GUARDED_BY(registryLock) = nullptr;

const char *
Thr_ErrorInfoText(Tcl_Interp *interp)
{
    const char *errorInfo = Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY);
    return errorInfo != nullptr ? errorInfo : "";
}

void
Thr_WriteReport(const char *errorInfo)
{
    Tcl_Channel errChannel = Tcl_GetStdChannel(TCL_STDERR);
    if (errChannel == nullptr) {
        return;
    }
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(Tcl_GetCurrentThread(), handle);
    Tcl_WriteChars(errChannel, "Error from thread ", -1);
    Tcl_WriteChars(errChannel, handle, -1);
    Tcl_WriteChars(errChannel, "\n", 1);
    Tcl_WriteChars(errChannel, errorInfo, -1);
    Tcl_WriteChars(errChannel, "\n", 1);
    Tcl_Flush(errChannel);
}

} // namespace

void
Thr_ReportErrorToStderr(Tcl_Interp *interp)
{
    Thr_WriteReport(Thr_ErrorInfoText(interp));
}

int
Thr_EvalErrorProc(Tcl_Interp *interp, SendRequest *request)
{
    return Thr_EvalScript(interp, request);
}

void
Thr_ReportError(Tcl_Interp *interp)
{
    const char *errorInfo = Thr_ErrorInfoText(interp);
    char *command = nullptr;
    Tcl_ThreadId handlerThread = nullptr;
    {
        MutexGuard guard(&registryLock);
        if (errorHandlerName != nullptr) {
            char handle[THR_HANDLE_SIZE];
            Thr_FormatHandle(Tcl_GetCurrentThread(), handle);
            const char *words[] = {errorHandlerName, handle, errorInfo};
            command = Tcl_Merge(3, words);
            handlerThread = errorHandlerThread;
        }
    }
    if (command == nullptr) {
        Thr_WriteReport(errorInfo);
        return;
    }
    auto *request = reinterpret_cast<SendRequest *>(Tcl_Alloc(sizeof(SendRequest)));
    request->runProc = Thr_EvalErrorProc;
    request->payload = command;
    request->freePayload = [](char *payload) { Tcl_Free(payload); };
    request->interp = nullptr;
    // The dispatch may leave a message in interp; the failure it reports is
    // what the interpreter holds, so keep it intact.
    Tcl_Obj *saved = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(saved);
    (void)Thr_Dispatch(interp, handlerThread, request, nullptr, SEND_REPORT);
    Tcl_SetObjResult(interp, saved);
    Tcl_DecrRefCount(saved);
}

// thread::errorproc ?proc?
int
Thr_ErrorProcObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?proc?");
        return TCL_ERROR;
    }
    // The procedure runs in trusted threads, with their failures: a sandbox
    // may neither choose it nor take their reports away.
    if (objc == 2 && Tcl_IsSafe(interp)) {
        Thr_SafeDenied(interp, "set the error procedure");
        return TCL_ERROR;
    }
    MutexGuard guard(&registryLock);
    if (objc == 1) {
        if (errorHandlerName != nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(errorHandlerName, -1));
        }
        return TCL_OK;
    }
    errorHandlerThread = Tcl_GetCurrentThread();
    if (errorHandlerName != nullptr) {
        Tcl_Free(errorHandlerName);
        errorHandlerName = nullptr;
    }
    const char *name = Tcl_GetString(objv[1]);
    if (*name != '\0') {
        errorHandlerName = Thr_CopyString(name);
    }
    return TCL_OK;
}
