// The shared pieces of common.h: text copies, captured outcomes and remote
// errors, time limits, the range of numbers read, one-time set-up, command
// tables, the package-init hook and the calling thread's exit state. Takes
// no lock but a Thr_Once's own mutex.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/common.h"

char emptyResultMarker[] = "";

namespace {

// Written once at load time, before any thread the package starts exists.
constinit Thr_PackageInitProc *packageInit = nullptr;
constinit Thr_PackageInitProc *safePackageInit = nullptr;

// A limit so far off that it cannot be told from none; keeps the sums below
// from overflowing (about 292 thousand years).
constexpr Tcl_WideInt THR_FARTHEST_US = LLONG_MAX / 2;

} // namespace

Tcl_WideInt
Thr_NowUs()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

Thr_Deadline
Thr_DeadlineIn(Tcl_WideInt ms)
{
    if (ms < 0) {
        return Thr_Deadline{false, 0};
    }
    Tcl_WideInt us = ms > THR_FARTHEST_US / 1000 ? THR_FARTHEST_US : ms * 1000;
    return Thr_Deadline{true, Thr_NowUs() + us};
}

bool
Thr_DeadlinePassed(const Thr_Deadline &deadline)
{
    return deadline.limited && Thr_NowUs() >= deadline.atUs;
}

void
Thr_TimeLeft(const Thr_Deadline &deadline, Tcl_Time *left)
{
    Tcl_WideInt us = deadline.atUs - Thr_NowUs();
    if (us < 0) {
        us = 0;
    }
    left->sec = static_cast<long>(us / 1000000);
    left->usec = static_cast<long>(us % 1000000);
}

int
Thr_MsLeft(const Thr_Deadline &deadline)
{
    Tcl_WideInt us = deadline.atUs - Thr_NowUs();
    if (us <= 0) {
        return 0;
    }
    Tcl_WideInt ms = (us + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int
Thr_GetTimeout(Tcl_Interp *interp, Tcl_Obj *value, Tcl_WideInt *ms)
{
    int number = 0;
    if (Thr_GetInt(interp, value, &number) != TCL_OK) {
        return TCL_ERROR;
    }
    *ms = number;
    return TCL_OK;
}

int
Thr_GetInt(Tcl_Interp *interp, Tcl_Obj *value, int *result)
{
    if (Tcl_GetIntFromObj(interp, value, result) != TCL_OK) {
        return TCL_ERROR;
    }
    // The value as a double tells whether the int is the value or a wrapped
    // one: every integer of the int range is exact as a double, and every
    // integer outside it rounds to one outside it too (the ends of the range
    // and the next values past them are exact). Reading it keeps the
    // integer's internal form, so no later reading parses it again.
    double real = 0.0;
    if (Tcl_GetDoubleFromObj(nullptr, value, &real) == TCL_OK && real >= INT_MIN &&
        real <= INT_MAX) {
        return TCL_OK;
    }
    if (interp != nullptr) {
        static const char message[] = "integer value too large to represent";
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
        Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", message, nullptr);
    }
    return TCL_ERROR;
}

char *
Thr_CopyString(const char *text, Tcl_Size length)
{
    size_t size = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    char *copy = Thr_Alloc(size + 1);
    std::memcpy(copy, text, size);
    copy[size] = '\0';
    return copy;
}

void
Thr_FreeText(char *text)
{
    if (text != nullptr && text != emptyResultMarker) {
        Tcl_Free(text);
    }
}

void
Thr_CaptureOutcome(Tcl_Interp *interp, int code, char **resultText, char **errorCodeText,
                   char **errorInfoText)
{
    const char *text = Tcl_GetStringResult(interp);
    *resultText = (*text == '\0') ? emptyResultMarker : Thr_CopyString(text);
    *errorCodeText = nullptr;
    *errorInfoText = nullptr;
    if (code == TCL_ERROR) {
        const char *errorCode = Tcl_GetVar(interp, "errorCode", TCL_GLOBAL_ONLY);
        const char *errorInfo = Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY);
        *errorCodeText = errorCode != nullptr ? Thr_CopyString(errorCode) : nullptr;
        *errorInfoText = errorInfo != nullptr ? Thr_CopyString(errorInfo) : nullptr;
    }
}

void
Thr_SetRemoteError(Tcl_Interp *interp, const char *resultText, const char *errorCodeText,
                   const char *errorInfoText)
{
    // Resetting first leaves an empty result, so the error information that
    // is added next starts with the remote trace instead of the message
    // (which the trace already begins with). An empty trace adds nothing:
    // errorInfo then starts from the message as for a local error.
    Tcl_ResetResult(interp);
    if (errorCodeText != nullptr) {
        Tcl_SetObjErrorCode(interp, Tcl_NewStringObj(errorCodeText, -1));
    }
    if (errorInfoText != nullptr && *errorInfoText != '\0') {
        Tcl_AddObjErrorInfo(interp, errorInfoText, -1);
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(resultText != nullptr ? resultText : "", -1));
}

void
Thr_AddEvalErrorLine(Tcl_Interp *interp)
{
    char info[64];
    std::snprintf(info, sizeof(info), "\n    (\"eval\" body line %d)", Tcl_GetErrorLine(interp));
    Tcl_AddObjErrorInfo(interp, info, -1);
}

void
Thr_RunOnce(Thr_Once *once, void (*setUp)())
{
    if (once->done.load(std::memory_order_acquire)) {
        return;
    }
    MutexGuard guard(&once->mutex);
    if (once->done.load(std::memory_order_relaxed)) {
        return;
    }
    setUp();
    once->done.store(true, std::memory_order_release);
}

int
Thr_CreateCommands(Tcl_Interp *interp, std::span<const Thr_CommandRow> rows)
{
    // Tcl puts a qualified name that is not absolute below the current
    // namespace: a load inside `namespace eval` must still make
    // ::thread::create, so every name is made absolute.
    Tcl_DString name;
    Tcl_DStringInit(&name);
    int code = TCL_OK;
    for (const Thr_CommandRow &row : rows) {
        Tcl_DStringSetLength(&name, 0);
        if (std::strncmp(row.name, "::", 2) != 0) {
            Tcl_DStringAppend(&name, "::", 2);
        }
        Tcl_DStringAppend(&name, row.name, -1);
        if (Tcl_CreateObjCommand(interp, Tcl_DStringValue(&name), row.proc, nullptr, nullptr) ==
            nullptr) {
            code = TCL_ERROR;
            break;
        }
    }
    Tcl_DStringFree(&name);
    return code;
}

void
Thr_SetPackageInit(Thr_PackageInitProc *trusted, Thr_PackageInitProc *safe)
{
    packageInit = trusted;
    safePackageInit = safe;
}

int
Thr_InitPackage(Tcl_Interp *interp)
{
    return packageInit != nullptr ? packageInit(interp) : TCL_OK;
}

int
Thr_InitSafePackage(Tcl_Interp *interp)
{
    // Tcl_MakeSafe looks up the thread's standard channels, which are then
    // closed only when the thread is finalised, after its exit handlers.
    // Closing a channel touches the thread's timer list; set it up now, or
    // Tcl sets it up at that late point and its exit handler never runs.
    Tcl_DeleteTimerHandler(nullptr);
    if (Thr_MakeSafe(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    return safePackageInit != nullptr ? safePackageInit(interp) : TCL_OK;
}

void
Thr_SafeDenied(Tcl_Interp *interp, const char *action)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "permission denied: safe interpreter cannot ", action, nullptr);
}

namespace {

Tcl_ThreadDataKey exitStateKey;

} // namespace

Thr_ExitState *
Thr_OwnExitState()
{
    return static_cast<Thr_ExitState *>(Tcl_GetThreadData(&exitStateKey, sizeof(Thr_ExitState)));
}

void
Thr_OwnTopLevel()
{
    Thr_OwnExitState()->ownTopLevel = 1;
    // Idle until its first script: a pool worker between jobs, a created
    // thread before its start script.
    Thr_OwnScriptState()->word.store(1, std::memory_order_release);
}

int
Thr_Exiting()
{
    return Thr_OwnExitState()->exiting;
}

int
Thr_Unwound(Tcl_Interp *interp)
{
    if (Tcl_Canceled(interp, TCL_LEAVE_ERR_MSG) == TCL_OK) {
        // An interpreter outside the cancelled trees: the error still
        // carries the unwinding up to the thread's top level.
        Tcl_SetObjResult(interp, Tcl_NewStringObj("eval unwound", -1));
    }
    return TCL_ERROR;
}
