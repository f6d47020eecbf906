// The per-thread event loop (thread::wait) with the draining half of the
// event-mark throttle, thread::unwind, and the per-thread options of
// thread::configure. Lock: registryLock, taken briefly for every drain step,
// stop test and option; Tcl_DoOneEvent runs without it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "threads/threads_int.h"

namespace {

// The option table, in the order of a full query, and its enum.
struct Thr_OptionRow {
    const char *name;
    size_t minLength; // a given name must be longer than this
};
constexpr Thr_OptionRow thrOptions[] = {
    {"-eventmark", 3},
    {"-unwindonerror", 2},
    {"-errorstate", 3},
    {nullptr, 0},
};
enum Thr_Option { OPT_EVENTMARK, OPT_UNWINDONERROR, OPT_ERRORSTATE, OPT_NONE };

// A name selects an option when it is a prefix of the option's name and
// longer than its minimum; the minimums make the first distinguishing
// characters ("ev", "u", "er") part of every accepted form, so every name
// long enough is also a unique prefix.
Thr_Option
Thr_SelectOption(Tcl_Obj *nameObj)
{
    int index = 0;
    if (Tcl_GetIndexFromObjStruct(nullptr, nameObj, thrOptions, sizeof(Thr_OptionRow), "option",
                                  0, &index) != TCL_OK ||
        static_cast<size_t>(Tcl_GetCharLength(nameObj)) <= thrOptions[index].minLength) {
        return OPT_NONE;
    }
    return static_cast<Thr_Option>(index);
}

void
Thr_BadOption(Tcl_Interp *interp, Tcl_Obj *name)
{
    Tcl_AppendResult(interp, "bad option \"", Tcl_GetString(name),
                     "\", should be one of -eventmark, -unwindonerror or -errorstate", nullptr);
}

void
Thr_AppendOptionValue(Tcl_DString *out, const ThreadRecord *record, Thr_Option option)
    REQUIRES(registryLock)
{
    char buffer[TCL_INTEGER_SPACE];
    switch (option) {
    case OPT_EVENTMARK:
        std::snprintf(buffer, sizeof(buffer), "%d", record->eventMark.load());
        Tcl_DStringAppendElement(out, buffer);
        break;
    case OPT_UNWINDONERROR:
        Tcl_DStringAppendElement(out, (record->flags & THR_UNWIND_ON_ERROR) ? "1" : "0");
        break;
    case OPT_ERRORSTATE:
        Tcl_DStringAppendElement(out, (record->flags & THR_IN_ERROR) ? "1" : "0");
        break;
    case OPT_NONE:
        break;
    }
}

// Appends the value of the named option, or every name and value, to out.
int
Thr_QueryOptions(Tcl_Interp *interp, Tcl_ThreadId id, Tcl_Obj *name, Tcl_DString *out)
{
    MutexGuard guard(&registryLock);
    ThreadRecord *record = Thr_LookupFrom(interp, id);
    if (record == nullptr) {
        Thr_NoSuchThread(interp, id);
        return TCL_ERROR;
    }
    if (name == nullptr) {
        for (int i = OPT_EVENTMARK; i < OPT_NONE; i++) {
            Tcl_DStringAppendElement(out, thrOptions[i].name);
            Thr_AppendOptionValue(out, record, static_cast<Thr_Option>(i));
        }
        return TCL_OK;
    }
    Thr_Option option = Thr_SelectOption(name);
    if (option == OPT_NONE) {
        Thr_BadOption(interp, name);
        return TCL_ERROR;
    }
    Thr_AppendOptionValue(out, record, option);
    return TCL_OK;
}

// Reads the event mark as "%d" would: leading white space and an optional
// sign, then the digits, with whatever follows them ignored (so "12abc" and
// "1e10" read 12 and 1). Unlike "%d", a number that does not fit is
// refused rather than stored with some other value.
int
Thr_ScanEventMark(Tcl_Interp *interp, const char *value, int *mark)
{
    char *end = nullptr;
    errno = 0;
    long number = std::strtol(value, &end, 10);
    if (end == value) {
        Tcl_AppendResult(interp, "expected integer but got \"", value, "\"", nullptr);
        return TCL_ERROR;
    }
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        const char *message = "integer value too large to represent";
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
        Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", message, nullptr);
        return TCL_ERROR;
    }
    *mark = static_cast<int>(number);
    return TCL_OK;
}

void
Thr_SetFlag(ThreadRecord *record, int flag, int on) REQUIRES(registryLock)
{
    if (on) {
        record->flags |= flag;
    } else {
        record->flags &= ~flag;
    }
}

int
Thr_ApplyOption(Tcl_Interp *interp, Tcl_ThreadId id, Tcl_Obj *name, const char *value)
{
    MutexGuard guard(&registryLock);
    ThreadRecord *record = Thr_LookupFrom(interp, id);
    if (record == nullptr) {
        Thr_NoSuchThread(interp, id);
        return TCL_ERROR;
    }
    int on = 0;
    switch (Thr_SelectOption(name)) {
    case OPT_EVENTMARK: {
        int mark = 0;
        if (Thr_ScanEventMark(interp, value, &mark) != TCL_OK) {
            return TCL_ERROR;
        }
        record->eventMark = mark;
        // Held-back senders test the new mark.
        Tcl_ConditionNotify(&record->drainCond);
        return TCL_OK;
    }
    case OPT_UNWINDONERROR:
        if (Tcl_GetBoolean(interp, value, &on) != TCL_OK) {
            return TCL_ERROR;
        }
        Thr_SetFlag(record, THR_UNWIND_ON_ERROR, on);
        return TCL_OK;
    case OPT_ERRORSTATE:
        if (Tcl_GetBoolean(interp, value, &on) != TCL_OK) {
            return TCL_ERROR;
        }
        Thr_SetFlag(record, THR_IN_ERROR, on);
        return TCL_OK;
    case OPT_NONE:
        break;
    }
    // A misspelt option would otherwise be a silent no-op.
    Thr_BadOption(interp, name);
    return TCL_ERROR;
}

} // namespace

int
Thr_EventLoop(Tcl_Interp *interp)
{
    ThreadRecord *record = Thr_OwnRecord();
    int stopped = 0;
    Thr_ScriptFrame frame;
    Thr_EnterIdle(&frame);
    // A served script that ran thread::exit ends the loop as well; the
    // error then carries the unwinding on to the thread's top level.
    do {
        // Senders take registryLock for every send: a pass that takes it
        // too, with no event mark to count for, only makes them wait.
        if (record->eventMark.load(std::memory_order_relaxed) > 0) {
            MutexGuard guard(&registryLock);
            if (record->eventMark > 0) {
                record->queuedEvents--;
                Tcl_ConditionNotify(&record->drainCond);
            }
        }
        (void)Tcl_DoOneEvent(TCL_ALL_EVENTS);
        // A cancellation that hit a timer or file handler's script ends
        // with it.
        Thr_SettleFrame(&frame);
        stopped = record->loopStopped.load(std::memory_order_acquire);
    } while (!stopped && !Thr_Exiting());
    Thr_LeaveFrame(&frame);

    {
        MutexGuard guard(&registryLock);
        Thr_Unlink(record);
        // Held-back senders see the loop gone and leave.
        Tcl_ConditionNotify(&record->drainCond);
        Tcl_DeleteEvents(Thr_PurgeEvent, nullptr);
    }
    Thr_ReleaseDroppedReplies(record);
    return Thr_Exiting() ? Thr_Unwound(interp) : TCL_OK;
}

// thread::wait
int
Thr_WaitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    // The loop ends by taking the thread out of the registry.
    if (!Thr_ReachesSelf(interp)) {
        return TCL_ERROR;
    }
    return Thr_EventLoop(interp);
}

// thread::unwind
int
Thr_UnwindObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    return Thr_AdjustHolds(interp, nullptr, THR_DROP, 0);
}

// thread::configure threadId ?optionName? ?value? ?optionName value?...
int
Thr_ConfigureObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || (objc % 2 == 1 && objc != 3)) {
        Tcl_WrongNumArgs(interp, 1, objv, "threadlId ?optionName? ?value? ?optionName value?...");
        return TCL_ERROR;
    }
    Thr_FirstUse(interp);
    Tcl_ThreadId id;
    if (Thr_ParseHandle(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc <= 3) {
        Tcl_DString out;
        Tcl_DStringInit(&out);
        if (Thr_QueryOptions(interp, id, objc == 3 ? objv[2] : nullptr, &out) !=
            TCL_OK) {
            Tcl_DStringFree(&out);
            return TCL_ERROR;
        }
        Tcl_DStringResult(interp, &out);
        return TCL_OK;
    }
    for (int i = 2; i < objc; i += 2) {
        if (Thr_ApplyOption(interp, id, objv[i], Tcl_GetString(objv[i + 1])) !=
            TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}
