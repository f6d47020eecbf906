// Private interface of the sync subsystem.
#ifndef THREAD_SP_INT_H
#define THREAD_SP_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

#endif // THREAD_SP_INT_H
