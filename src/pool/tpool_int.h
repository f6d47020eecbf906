// Private interface of the pool subsystem.
#ifndef THREAD_TPOOL_INT_H
#define THREAD_TPOOL_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

#endif // THREAD_TPOOL_INT_H
