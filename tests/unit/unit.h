// Shared by the C++ unit tests: the interpreter made by main.
#ifndef THREAD_TESTS_UNIT_H
#define THREAD_TESTS_UNIT_H

#include <tcl.h>

extern Tcl_Interp *unitInterp;

#endif
