/*
 * A program that embeds Tcl and initialises the Thread package through the
 * public header alone, built against an installed copy by the install
 * checks (as C through pkg-config, as C++ through find_package). It prints
 * the package version with an answer computed in a second thread, then the
 * path of the library it runs with.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>

#include <threadpkg.h>

static const char script[] =
    "set t [thread::create -joinable]\n"
    "set answer [thread::send $t {expr {6 * 7}}]\n"
    "thread::release $t\n"
    "thread::join $t\n"
    "list [package provide Thread] $answer\n";

int
main(int argc, char **argv)
{
    Tcl_Interp *interp;
    Dl_info where;
    int code;

    (void)argc;
    Tcl_FindExecutable(argv[0]);
    interp = Tcl_CreateInterp();
    code = Thread_Init(interp);
    if (code == TCL_OK) {
        code = Tcl_Eval(interp, script);
    }
    if (code != TCL_OK) {
        fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    printf("%s\n", Tcl_GetStringResult(interp));
    if (dladdr((void *)&Thread_Init, &where) == 0 || where.dli_fname == NULL) {
        fprintf(stderr, "dladdr found no library for Thread_Init\n");
        return 1;
    }
    printf("%s\n", where.dli_fname);
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return 0;
}
