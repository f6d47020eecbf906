// Per-interpreter set-up of the shared-variable commands: the keyed-list
// commands, the one-time filling of the tsv:: command table, the commands in
// this interpreter, the one-time creation of the store, and the per-thread
// exit handler that gives back buckets an ending thread still holds. Takes
// only the builders' once-mutexes and svRegistryMutex (inside the builders);
// the exit handler takes each bucket's guard, one at a time.
#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

namespace {

// Per thread: whether Sv_ReleaseHeldBuckets is registered for it.
Tcl_ThreadDataKey svThreadKey;

struct SvThreadState {
    int sweepRegistered;
};

// A thread that ends at once while it holds buckets (a host thread running
// thread::exit inside a tsv::lock script, or in a variable trace that a
// tsv:: command fires) never returns to the commands that would release
// them; threads of the library unwind instead. Its exit handlers give them back
// here, however deeply they were taken, so that no bucket stays held by a
// thread that no longer exists.
void
Sv_ReleaseHeldBuckets(ClientData)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    for (int index = 0; index < SV_BUCKET_COUNT; index++) {
        SvBucket *bucket = Sv_Bucket(index);
        while (bucket->lock.IsHeldBy(self)) {
            bucket->lock.AssertHeld(); // as the loop's test has just seen
            bucket->lock.EndLongHolds();
            // Changes made under the hold reach waiting threads as the last
            // level goes, as when a command lets the bucket go.
            Sv_ServeWaiters(bucket);
            bucket->lock.Unlock();
        }
    }
}

} // namespace

int
Sv_SetupInterp(Tcl_Interp *interp)
{
    Keyl_Init(interp);

    // The order of the builders fixes the order of the rows, newest first,
    // and so which row wins a handle method lookup.
    Sv_AddKeylistCommands();
    Sv_AddBasicCommands();
    Sv_AddListCommands();

    Sv_InitBuiltinTypes();
    Sv_CreateCommands(interp);
    Sv_InitStore();

    auto *state = static_cast<SvThreadState *>(Tcl_GetThreadData(&svThreadKey, sizeof(SvThreadState)));
    if (!state->sweepRegistered) {
        state->sweepRegistered = 1;
        Tcl_CreateThreadExitHandler(Sv_ReleaseHeldBuckets, nullptr);
    }
    return TCL_OK;
}
