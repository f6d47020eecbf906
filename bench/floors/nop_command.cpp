// Floor of a command call: a loadable extension whose one command,
// floor::nop, takes any arguments and only returns. Timing a Tcl loop that
// calls it gives the cost of calling any C command from a script.
#include <tcl.h>

namespace {

// floor::nop ?arg ...?
int
Floor_NopObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[])
{
    return TCL_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
Floornop_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, TCL_VERSION, 0) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "floor::nop", Floor_NopObjCmd, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "floornop", "1.0");
}
