// Mutex primitives shared by every subsystem: exclusive, recursive and
// read-write mutexes reached through a user-owned slot and created on first
// lock. Each record's guard protects its fields and is held only for a few
// steps; no operation holds two of these locks at once.
#ifndef THREAD_SYNC_SP_MUTEX_H
#define THREAD_SYNC_SP_MUTEX_H

#include <tcl.h>

#include "sync/lock.h"

// The three records start with the same three fields, so Sp_MutexIsLockedBy
// can read any of them.
struct Sp_MutexHead {
    int lockCount;       // 0 free; otherwise per kind
    Tcl_Mutex guard;     // protects every field of the record
    Tcl_ThreadId owner;  // holder (exclusive, recursive) or writer (read-write)
};

struct Sp_ExclMutex {
    int lockCount;       // 0 free, 1 held by owner
    Tcl_Mutex guard;
    Tcl_ThreadId owner;
    Tcl_Mutex mutex;     // locked by the holder while the mutex is held
};

struct Sp_RecMutex {
    int lockCount;       // lock calls of owner not yet matched by unlocks
    Tcl_Mutex guard;
    Tcl_ThreadId owner;
    Tcl_Condition cond;  // threads that want the mutex wait here
};

struct Sp_RwMutex {
    int lockCount;       // -1 write-locked, N > 0 read-locked N times, 0 free
    Tcl_Mutex guard;
    Tcl_ThreadId owner;  // the writer, or 0
    unsigned int waitingReaders;
    unsigned int waitingWriters;
    Tcl_Condition readersCond;
    Tcl_Condition writersCond;
};

int Sp_ExclMutexLock(Sp_ExclMutex **slot);
int Sp_ExclMutexIsLocked(Sp_ExclMutex **slot);
int Sp_ExclMutexUnlock(Sp_ExclMutex **slot);
void Sp_ExclMutexFinalize(Sp_ExclMutex **slot);

int Sp_RecMutexLock(Sp_RecMutex **slot);
int Sp_RecMutexIsLocked(Sp_RecMutex **slot);
int Sp_RecMutexUnlock(Sp_RecMutex **slot);
void Sp_RecMutexFinalize(Sp_RecMutex **slot);

int Sp_RwMutexRLock(Sp_RwMutex **slot);
int Sp_RwMutexWLock(Sp_RwMutex **slot);
int Sp_RwMutexIsLocked(Sp_RwMutex **slot);
int Sp_RwMutexUnlock(Sp_RwMutex **slot);
void Sp_RwMutexFinalize(Sp_RwMutex **slot);

// record: any of the three kinds, or null; thread 0 means "by anyone".
int Sp_MutexIsLockedBy(const void *record, Tcl_ThreadId thread);

#endif // THREAD_SYNC_SP_MUTEX_H
