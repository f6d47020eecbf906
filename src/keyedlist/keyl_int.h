// Private interface of the keyedlist subsystem.
#ifndef THREAD_KEYL_INT_H
#define THREAD_KEYL_INT_H

#include <tcl.h>

#include "sync/lock.h"
#include "threadpkg.h"

#endif // THREAD_KEYL_INT_H
