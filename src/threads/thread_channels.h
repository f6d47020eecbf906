// The channel-moving operations behind thread::transfer, thread::detach and
// thread::attach, callable from C (the commands and the unit tests use
// them). Each takes registryLock briefly and is called without it.
#ifndef THREAD_THREAD_CHANNELS_H
#define THREAD_THREAD_CHANNELS_H

#include <tcl.h>

#include "threads/threads_int.h"

// Hands chan (registered in interp) to thread target and waits until that
// thread has taken it or refused it; on refusal the channel is back in
// interp and the error names the reason.
int Thr_MoveChannel(Tcl_Interp *interp, Tcl_Channel chan, Tcl_ThreadId target)
    EXCLUDES(registryLock);

// Takes chan out of the calling thread and parks it under its name.
int Thr_ParkChannel(Tcl_Interp *interp, Tcl_Channel chan) EXCLUDES(registryLock);

// Takes the parked channel called name into the calling thread and interp.
int Thr_ClaimChannel(Tcl_Interp *interp, const char *name) EXCLUDES(registryLock);

#endif // THREAD_THREAD_CHANNELS_H
