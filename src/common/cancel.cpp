// Which script a thread runs, and the cancellation of it in its own thread:
// the frames that mark a thread busy or idle, Tcl_CancelEval for a request
// that still finds the thread busy, and the clearing of the cancellation once
// the script it stopped has ended. Owner-only state but for the word that
// other threads read; takes no lock.
#include <cstddef>
#include <cstring>

#include "common/common.h"

namespace {

Tcl_ThreadDataKey scriptStateKey;

// Tcl 8.6 has no public call that clears a cancellation: Tcl clears it only
// when the outermost evaluation of an interpreter ends, and a thread's event
// loop runs inside one (thread::wait). The two calls that do are in Tcl's
// internal stub table, reached through the hooks of the public one. Its
// layout is that of every stub table: the magic number, the hooks, then one
// pointer per slot.
struct Thr_IntStubsHead {
    int magic;
    void *hooks;
    void (*firstSlot)();
};
constexpr size_t THR_SLOT_RESET_CANCELLATION = 237; // TclResetCancellation(interp, force)
constexpr size_t THR_SLOT_CHILD_CANCEL_FLAGS = 250; // TclSetSlaveCancelFlags(interp, flags, force)

using Thr_ResetCancellationProc = int(Tcl_Interp *interp, int force);
using Thr_ChildCancelFlagsProc = void(Tcl_Interp *interp, int flags, int force);

const char *
Thr_IntStubs()
{
    const TclStubHooks *hooks = tclStubsPtr->hooks;
    if (hooks == nullptr || hooks->tclIntStubs == nullptr) {
        return nullptr;
    }
    auto *table = reinterpret_cast<const char *>(hooks->tclIntStubs);
    int magic = 0;
    std::memcpy(&magic, table + offsetof(Thr_IntStubsHead, magic), sizeof(magic));
    return magic == TCL_STUB_MAGIC ? table : nullptr;
}

template <typename Proc>
Proc *
Thr_IntSlot(const char *table, size_t slot)
{
    Proc *proc = nullptr;
    std::memcpy(&proc, table + offsetof(Thr_IntStubsHead, firstSlot) + slot * sizeof(void (*)()),
                sizeof(proc));
    return proc;
}

// Clears the cancellation of interp and of every interpreter below it, which
// Tcl_CancelEval marked as well.
void
Thr_ClearCancellation(Tcl_Interp *interp)
{
    const char *table = Thr_IntStubs();
    if (table == nullptr) {
        return;
    }
    Thr_IntSlot<Thr_ResetCancellationProc>(table, THR_SLOT_RESET_CANCELLATION)(interp, 1);
    Thr_IntSlot<Thr_ChildCancelFlagsProc>(table, THR_SLOT_CHILD_CANCEL_FLAGS)(interp, 0, 1);
}

// Whether interp is mainInterp or one below it.
int
Thr_InTree(Tcl_Interp *interp, Tcl_Interp *mainInterp)
{
    for (; interp != nullptr; interp = Thr_GetParent(interp)) {
        if (interp == mainInterp) {
            return 1;
        }
    }
    return 0;
}

// Sets the idle bit of the word as a frame is entered or left, between
// depths `from` and `to`. The count goes up on every change but one that
// nests a script in a script or returns to the outer one: outside every
// frame a thread of the host may have been waiting in an event loop.
void
Thr_SetIdle(Thr_ScriptState *state, unsigned idle, int from, int to)
{
    unsigned word = state->word.load(std::memory_order_relaxed);
    if (idle || (word & 1U) || from == 0 || to == 0) {
        word += 2;
        state->changedUs.store(Thr_NowUs(), std::memory_order_relaxed);
    }
    state->word.store((word & ~1U) | idle, std::memory_order_release);
}

void
Thr_EnterFrame(Thr_ScriptFrame *frame, unsigned idle)
{
    Thr_ScriptState *state = Thr_OwnScriptState();
    frame->state = state;
    frame->wasIdle = state->word.load(std::memory_order_relaxed) & 1U;
    frame->depth = ++state->depth;
    frame->outerIdle = state->idleDepth;
    if (idle) {
        state->idleDepth = frame->depth;
    }
    Thr_SetIdle(state, idle, frame->depth - 1, frame->depth);
}

} // namespace

int
Thr_CanCancelEval()
{
    int major = 0;
    int minor = 0;
    Tcl_GetVersion(&major, &minor, nullptr, nullptr);
    return major > 8 || (major == 8 && minor >= 6);
}

Thr_ScriptState *
Thr_OwnScriptState()
{
    return static_cast<Thr_ScriptState *>(
        Tcl_GetThreadData(&scriptStateKey, sizeof(Thr_ScriptState)));
}

void
Thr_EnterScript(Thr_ScriptFrame *frame)
{
    Thr_EnterFrame(frame, 0);
}

void
Thr_EnterIdle(Thr_ScriptFrame *frame)
{
    Thr_EnterFrame(frame, 1);
}

void
Thr_SettleFrame(const Thr_ScriptFrame *frame)
{
    Thr_ScriptState *state = frame->state;
    if (state->hitDepth == 0 || state->hitDepth < frame->depth) {
        return;
    }
    // After thread::exit the cancellation is the unwinding that ends the
    // thread: it must go on to the top level.
    if (!Thr_Exiting()) {
        Thr_ClearCancellation(state->hitInterp);
    }
    Tcl_Release(state->hitInterp);
    state->hitInterp = nullptr;
    state->hitDepth = 0;
}

void
Thr_LeaveFrame(const Thr_ScriptFrame *frame)
{
    Thr_SettleFrame(frame);
    Thr_ScriptState *state = frame->state;
    state->depth = frame->depth - 1;
    state->idleDepth = frame->outerIdle;
    Thr_SetIdle(state, frame->wasIdle, frame->depth, state->depth);
}

unsigned
Thr_ScriptWord(const Thr_ScriptState *state)
{
    return state->word.load(std::memory_order_acquire);
}

void
Thr_CancelOwnScript(Tcl_Interp *mainInterp, Tcl_Interp *running, unsigned word, int flags,
                    const char *message)
{
    Thr_ScriptState *state = Thr_OwnScriptState();
    unsigned now = state->word.load(std::memory_order_relaxed);
    if (Thr_Exiting() || mainInterp == nullptr || Tcl_InterpDeleted(mainInterp) || now != word) {
        return;
    }
    // A frame of a script proves the thread busy. Elsewhere only bytecode of
    // the main interpreter's tree that the request interrupted shows a
    // script: one that the event loop called (a timer or file handler), or,
    // outside every frame, one of a thread of the host, which may be waiting
    // in an event loop at its outermost level, where a cancellation would
    // stay for the next script. Outside every frame a thread of this
    // library has no script but the start of thread::wait.
    int busy = 0;
    if (state->depth == 0) {
        busy = !(now & 1U) && Thr_InTree(running, mainInterp);
    } else {
        busy = !(now & 1U) || Thr_InTree(running, mainInterp);
    }
    if (!busy) {
        return;
    }
    if (state->depth > 0) {
        // A cancellation stays until the frame it hit ends. One that unwinds
        // hits the outermost script above the thread's innermost event loop
        // (thread::wait, or nothing for a pool worker or a thread of the
        // host), as interp cancel -unwind unwinds every level: wherever it
        // was asked from, a script nested in that one (a send served by
        // update) must not be the only one to end.
        int hit = state->depth;
        if ((flags & TCL_CANCEL_UNWIND) && state->idleDepth + 1 < hit) {
            hit = state->idleDepth + 1;
        }
        if (state->hitDepth == 0) {
            Tcl_Preserve(mainInterp);
            state->hitInterp = mainInterp;
            state->hitDepth = hit;
        } else if (hit < state->hitDepth) {
            state->hitDepth = hit;
        }
    }
    // Outside every frame (a thread of the host) Tcl clears the cancellation
    // itself when the outermost evaluation ends.
    Tcl_Obj *messageObj = nullptr;
    if (message != nullptr) {
        messageObj = Tcl_NewStringObj(message, -1);
        Tcl_IncrRefCount(messageObj); // Tcl_CancelEval takes this reference
    }
    (void)Tcl_CancelEval(mainInterp, messageObj, nullptr, flags);
}
