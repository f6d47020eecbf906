// Pieces that more than one subsystem needs, on the floor below all of them:
// text copies and the empty-result marker, the outcome of a script kept as
// text for another thread and handed back there, time limits of waits and
// the range of numbers read, one-time set-up, command tables, the messages
// several subsystems give, the hook through which a thread the package
// starts gets the whole package, which script a thread runs, for cancelling
// it, the gate between starting threads and the process's exit, and the
// bound on the threads sandboxes run. Locks: a Thr_Once's own mutex, held
// while its set-up runs (the set-up may take any lock), and the leaf lock of
// start_gate.cpp.
#ifndef THREAD_COMMON_H
#define THREAD_COMMON_H

#include <tcl.h>

#include <atomic>
#include <span>

#include "common/lock.h"
#include "common/tcl_compat.h"

// Messages that more than one subsystem gives.
inline constexpr char THR_TARGET_DIED[] = "target thread died";
inline constexpr char THR_CANT_CREATE_THREAD[] = "can't create a new thread";

// ---- Text copies ----

// The static whose address stands for "an empty result is present"; never
// freed.
extern char emptyResultMarker[];

// A null-terminated Tcl_Alloc copy of length bytes of text (-1: up to its
// null).
char *Thr_CopyString(const char *text, Tcl_Size length = -1);

// Frees a copy unless it is null or emptyResultMarker.
void Thr_FreeText(char *text);

// ---- The outcome of a script, for another thread ----

// Copies what a script that ended with code left in interp: the result
// (emptyResultMarker for ""), and after TCL_ERROR errorCode and errorInfo
// (null when unset, and always null after other codes). The texts are the
// only form in which an outcome crosses threads.
void Thr_CaptureOutcome(Tcl_Interp *interp, int code, char **resultText, char **errorCodeText,
                        char **errorInfoText);

// Leaves a failure captured in another thread in interp: resultText as the
// result, errorCodeText (if any) as errorCode exactly, errorInfoText (if any)
// as the start of errorInfo. The caller then returns TCL_ERROR.
void Thr_SetRemoteError(Tcl_Interp *interp, const char *resultText, const char *errorCodeText,
                        const char *errorInfoText);

// Adds the errorInfo line that tells a failure in a command's script body
// from one in the command itself: "\n    ("eval" body line N)".
void Thr_AddEvalErrorLine(Tcl_Interp *interp);

// ---- Time limits ----

// What a -timeout value below 0 stands for, and the default: no limit.
inline constexpr Tcl_WideInt THR_NO_TIMEOUT = -1;

// The steady clock in microseconds, the clock of every deadline and of the
// starts thread::info shows.
Tcl_WideInt Thr_NowUs();

// The end of a limited wait, on a clock that never goes back (a change of
// the system's time neither ends a wait early nor stretches it).
struct Thr_Deadline {
    bool limited;       // false: the wait has no end
    Tcl_WideInt atUs;   // steady clock, microseconds
};

// The deadline ms milliseconds from now; below 0 (THR_NO_TIMEOUT): none.
Thr_Deadline Thr_DeadlineIn(Tcl_WideInt ms);

// Whether a limited deadline has passed (never for an unlimited one).
bool Thr_DeadlinePassed(const Thr_Deadline &deadline);

// The time left as a relative limit for Thr_Mutex::Wait; zero once passed.
void Thr_TimeLeft(const Thr_Deadline &deadline, Tcl_Time *left);

// The milliseconds left, rounded up and at most INT_MAX, for a Tcl timer.
int Thr_MsLeft(const Thr_Deadline &deadline);

// Reads the value of a -timeout option with Thr_GetInt: a count of
// milliseconds up to 2147483647 (a negative one means no limit).
int Thr_GetTimeout(Tcl_Interp *interp, Tcl_Obj *value, Tcl_WideInt *ms);

// ---- Numbers ----

// Reads every count, limit, time and job id a command takes: an integer
// from INT_MIN to INT_MAX, which the command may narrow further with its own
// message. Tcl 8.6 reads a value up to the unsigned width of a machine word
// past that range and wraps it (-4294967295 would read 1), so a value
// outside the range gets Tcl's own "integer value too large to represent"
// with errorCode ARITH IOVERFLOW; a word that is no integer gets Tcl's
// message for it.
int Thr_GetInt(Tcl_Interp *interp, Tcl_Obj *value, int *result);

// ---- One-time set-up ----

// A set-up that runs once per process. Constant-initialised, so it can be a
// static without a constructor running.
struct Thr_Once {
    std::atomic<bool> done{false};
    Thr_Mutex mutex; // held while the set-up runs; later callers wait on it
};

// Runs setUp once per process: done is tested, then tested again with the
// once-mutex held, and set after setUp returns, so no caller goes on before
// the set-up is complete.
void Thr_RunOnce(Thr_Once *once, void (*setUp)());

// ---- Command tables ----

struct Thr_CommandRow {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

// Creates the rows as commands in interp, in order; TCL_ERROR at the first
// that cannot be created.
int Thr_CreateCommands(Tcl_Interp *interp, std::span<const Thr_CommandRow> rows);

// ---- The whole package in a new thread ----

// Thread_Init's shape: sets up every subsystem in an interpreter.
using Thr_PackageInitProc = int(Tcl_Interp *interp);

// Installed once by the package entry, the one floor that knows every
// subsystem, before any thread can be started: the entries for a trusted
// and for a safe interpreter.
void Thr_SetPackageInit(Thr_PackageInitProc *trusted, Thr_PackageInitProc *safe);

// Sets up the whole package in the interpreter of a thread the package
// started (thread::create, a pool worker). TCL_OK with nothing done when no
// entry was installed.
int Thr_InitPackage(Tcl_Interp *interp);

// Makes the interpreter of a thread the package started for a safe creator
// safe, before any script runs, and sets up the package through its safe
// entry: what a safe interpreter starts is as limited as itself.
int Thr_InitSafePackage(Tcl_Interp *interp);

// "permission denied: safe interpreter cannot <action>"
void Thr_SafeDenied(Tcl_Interp *interp, const char *action);

// ---- The threads that sandboxes run (sandbox.cpp) ----

// Safe interpreters run at most this many threads at once (thread::create,
// workers of their pools) unless trusted code sets another limit.
inline constexpr int THR_SANDBOX_DEFAULT_MAX_THREADS = 32;

// The creator of a sandboxed thread takes a place before it creates the
// thread: TCL_OK, or TCL_ERROR with "too many threads started from safe
// interpreters (limit <n>)" in interp when all are taken. A creation that
// fails gives the place back with Thr_UnreserveSandboxThread; the new
// thread calls Thr_SandboxThreadBegins as its very first step, which gives
// it back as the thread ends, after its other exit handlers.
int Thr_ReserveSandboxThread(Tcl_Interp *interp);
void Thr_UnreserveSandboxThread();
void Thr_SandboxThreadBegins();
// The limit (0 or more). A lower one refuses new threads until enough end.
int Thr_SandboxMaxThreads();
void Thr_SetSandboxMaxThreads(int limit);

// ---- Starting threads and the process's exit ----

// A creator that does not wait for the thread it starts to make and
// initialise its interpreter (thread::create) calls Thr_WatchExit first: the
// first call puts an exit procedure in place (Tcl_SetExitProc) that lets the
// starts under way finish, then hands the exit on to the procedure that was
// in place before, or to Tcl's own exit. The new thread brackets the making
// and initialisation of its interpreter with Thr_EnterStart and
// Thr_LeaveStart; once an exit has begun Thr_EnterStart does not return,
// and the thread ends with the process.
void Thr_WatchExit();
void Thr_EnterStart();
void Thr_LeaveStart();

// ---- How thread::exit ends the calling thread ----

// Kept out of the thread's registry record, which its first thread:: command
// clears. Owner only.
struct Thr_ExitState {
    // The thread runs under a top level of this library (a created thread's
    // or a pool worker's main) that ends it once its evaluation has unwound.
    int ownTopLevel;
    int exiting; // thread::exit ran: the thread's evaluation is unwinding
    int starting; // between Thr_EnterStart and Thr_LeaveStart
};
Thr_ExitState *Thr_OwnExitState();

// Called by a thread's main procedure first: thread::exit unwinds to it.
void Thr_OwnTopLevel();
// 1 once thread::exit ran in the calling thread: loops stop serving events
// and callers of scripts return at once.
int Thr_Exiting();
// Leaves the unwinding error in interp and returns TCL_ERROR; for a command
// that ends its work early because the thread is exiting.
int Thr_Unwound(Tcl_Interp *interp);

// 1 when the core can cancel a running evaluation (Tcl 8.6 and later).
int Thr_CanCancelEval();

// ---- Which script a thread runs, for thread::cancel ----

// A thread is idle while it waits in its event loop or for a pool job, and
// busy while one of its scripts runs: a sent or posted script, a job, a start
// script. Every change between the two is a frame the thread enters and
// leaves, nested on its stack; a cancellation asked from another thread
// stops a script only if the thread has stayed busy since it was asked, and
// is cleared when the frame it hit ends, so the thread serves on.
struct Thr_ScriptState {
    // Bit 0: the thread is idle. The bits above count its turns to idle,
    // from idle to busy, and into and out of its outermost frame, so two
    // equal words mean it ran scripts all the time in between. Written by
    // the owner only; other threads read it to stamp a request. Zero for a
    // thread of the host: not idle, but outside every frame only the
    // interrupted bytecode tells whether a script runs.
    std::atomic<unsigned> word;
    int depth;             // frames open; owner only
    int idleDepth;         // the innermost idle frame open, 0: none; owner only
    int hitDepth;          // the outermost frame a cancellation hit, 0: none; owner only
    Tcl_Interp *hitInterp; // the interpreter it cancelled, preserved until cleared; owner only
    // When the word's count last moved (Thr_NowUs): the start of the idle
    // spell or of the outermost script, for thread::info. Owner writes.
    std::atomic<Tcl_WideInt> changedUs;
};
Thr_ScriptState *Thr_OwnScriptState();

// On the caller's stack from Thr_EnterScript or Thr_EnterIdle to
// Thr_LeaveFrame.
struct Thr_ScriptFrame {
    Thr_ScriptState *state; // the calling thread's
    unsigned wasIdle;
    int depth;
    int outerIdle; // the state's idleDepth before this frame
};

void Thr_EnterScript(Thr_ScriptFrame *frame); // a script of the thread begins
void Thr_EnterIdle(Thr_ScriptFrame *frame);   // the thread's event loop begins
// Clears a cancellation that hit this frame or one inside it, now that the
// script it stopped has ended; after thread::exit it leaves the unwinding
// alone. The event loop calls it after each event it serves.
void Thr_SettleFrame(const Thr_ScriptFrame *frame);
void Thr_LeaveFrame(const Thr_ScriptFrame *frame); // settles, then restores

// The calling thread's word, for a request stamped with it.
unsigned Thr_ScriptWord(const Thr_ScriptState *state);

// In the owning thread, as a request stamped with word arrives: cancels the
// evaluation of mainInterp (and of the interpreters below it) with
// Tcl_CancelEval's flags and message (null: Tcl's own), if the thread has
// stayed busy since the stamp. running is the interpreter whose bytecode
// the request interrupted, or null: a script it runs from the event loop is
// busy too. Nothing happens while the thread is exiting.
void Thr_CancelOwnScript(Tcl_Interp *mainInterp, Tcl_Interp *running, unsigned word, int flags,
                         const char *message);

#endif // THREAD_COMMON_H
