// thread::info: what a thread does right now, read from other threads without
// stopping it: its script state, its innermost wait (common/wait.h), its
// holds and queued events, and, through the subsystems that know, its pool
// and the mutexes it holds. Locks: registryLock, then a wait record's lock
// inside it; the subsystems' procedures run with no lock held.
#include "threads/threads_int.h"

namespace {

void
Thr_InfoPut(Tcl_Obj *dict, const char *key, Tcl_Obj *value)
{
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

Tcl_Obj *
Thr_InfoMs(Tcl_WideInt sinceUs, Tcl_WideInt nowUs)
{
    Tcl_WideInt ms = sinceUs > 0 && nowUs > sinceUs ? (nowUs - sinceUs) / 1000 : 0;
    return Tcl_NewWideIntObj(ms);
}

} // namespace

// thread::info ?threadId?
int
Thr_InfoObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?threadId?");
        return TCL_ERROR;
    }
    Tcl_ThreadId id = Tcl_GetCurrentThread();
    if (objc == 2 && Thr_ParseHandle(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *wait = nullptr;
    Tcl_WideInt sinceUs = 0;
    unsigned word = 0;
    int holds = 0;
    int events = 0;
    {
        MutexGuard guard(&registryLock);
        ThreadRecord *record = Thr_LookupFrom(interp, id);
        if (record == nullptr) {
            Thr_NoSuchThread(interp, id);
            return TCL_ERROR;
        }
        holds = record->holdCount;
        events = record->pendingEvents.load(std::memory_order_relaxed);
        if (record->waitRecord != nullptr) {
            wait = Thr_WaitWords(record->waitRecord, &sinceUs);
        }
        if (record->scriptState != nullptr) {
            word = Thr_ScriptWord(record->scriptState);
            if (sinceUs == 0) {
                sinceUs = record->scriptState->changedUs.load(std::memory_order_relaxed);
            }
        }
    }
    if (wait == nullptr) {
        wait = Tcl_NewObj();
    }
    Tcl_Size waitLength = 0;
    (void)Tcl_ListObjLength(nullptr, wait, &waitLength);
    const char *state = waitLength > 0 ? "waiting" : (word & 1U) ? "idle" : "running";
    const int safe = Tcl_IsSafe(interp);
    Tcl_Obj *pool = Thr_InfoPool(id, safe);
    Tcl_Obj *dict = Tcl_NewDictObj();
    Thr_InfoPut(dict, "state", Tcl_NewStringObj(state, -1));
    Thr_InfoPut(dict, "wait", wait);
    Thr_InfoPut(dict, "since", Thr_InfoMs(sinceUs, Thr_NowUs()));
    Thr_InfoPut(dict, "holds", Tcl_NewIntObj(holds));
    Thr_InfoPut(dict, "events", Tcl_NewIntObj(events));
    Thr_InfoPut(dict, "pool", pool != nullptr ? pool : Tcl_NewObj());
    Thr_InfoPut(dict, "locks", Thr_InfoLocks(id, safe));
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}
