// Floor of thread start: count times, start a joinable Tcl thread that
// creates an interpreter, runs Tcl_Init on it, deletes it and exits, and
// join it. Prints microseconds per thread.
#include "floor_common.h"
#include "floor_loop.h"

namespace {

Tcl_ThreadCreateType
ShortLife(ClientData)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    (void)Tcl_Init(interp);
    Tcl_DeleteInterp(interp);
    Tcl_ExitThread(0);
    TCL_THREAD_CREATE_RETURN;
}

bool
StartAndJoin()
{
    Tcl_ThreadId id;
    if (Tcl_CreateThread(&id, ShortLife, nullptr, TCL_THREAD_STACK_DEFAULT,
                         TCL_THREAD_JOINABLE) != TCL_OK) {
        return false;
    }
    int state = 0;
    return Tcl_JoinThread(id, &state) == TCL_OK;
}

} // namespace

int
main(int argc, char **argv)
{
    using namespace floorbench;
    long count = CountArg(argc, argv, 1, "count");
    (void)SetUpTcl(argv[0]);
    if (!StartAndJoin()) {   // warm-up: first thread loads what all share
        return Fail("cannot start a thread");
    }
    double start = NowSeconds();
    for (long i = 0; i < count; ++i) {
        if (!StartAndJoin()) {
            return Fail("cannot start a thread");
        }
    }
    return Result((NowSeconds() - start) * 1e6 / static_cast<double>(count));
}
