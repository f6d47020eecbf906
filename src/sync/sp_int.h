// Private interface of the sync subsystem: the handle registries that map
// "%cid%d" texts to mutex, condition and semaphore entries, and the pieces
// the command files share. Lock order: a bucket's lock,
// then (for the destroy check) a mutex record's guard; a bucket's lock is
// never held across a lock that may wait, a wait or a script. Under it a
// recursive mutex's holder takes a further level (which never waits), and
// levels are given back (which never waits either).
#ifndef THREAD_SP_INT_H
#define THREAD_SP_INT_H

#include <tcl.h>

#include "common/common.h"
#include "common/lock.h"
#include "sync/sp_mutex.h"
#include "sync/sp_semaphore.h"
#include "threadpkg.h"

constexpr int SP_BUCKET_COUNT = 32;

struct SpHandleBucket {
    Thr_Mutex lock;
    // handle text -> SpMutexEntry, SpCondEntry or SpSemaphoreEntry
    Tcl_HashTable handles GUARDED_BY(lock);
};

// The common start of every entry kind.
struct SpEntryHead {
    int useCount GUARDED_BY(bucket->lock);  // commands now using the entry
    SpHandleBucket *bucket;                 // set once when entered, then read-only
    Tcl_HashEntry *hashEntry;               // likewise
    // Created from a safe interpreter: the only entries that safe
    // interpreters find. Set before the entry is entered, then read-only.
    int safe;
};

struct SpHold;

struct SpMutexEntry {
    SpEntryHead head;
    char kind;  // 'm' exclusive, 'r' recursive, 'w' read-write; fixed at creation
    union {     // the slot of the kind; null until the first lock
        Sp_ExclMutex *excl;
        Sp_RecMutex *rec;
        Sp_RwMutex *rw;
    } primitive;
    // Recursive kind: the hold of the thread that has it locked, null while
    // it is free. Any thread's unlock gives back a level of this hold.
    SpHold *recHold GUARDED_BY(head.bucket->lock);
};

struct SpCondEntry {
    SpEntryHead head;
    // The mutex of the waits in progress and how many there are; all waits
    // on one condition at a time must use the same mutex.
    SpMutexEntry *waitMutex GUARDED_BY(head.bucket->lock);
    int waiters GUARDED_BY(head.bucket->lock);
    Tcl_Condition cond;  // created when the entry is
};

struct SpSemaphoreEntry {
    SpEntryHead head;
    Sp_Semaphore sem;  // created with the entry
};

// Registries, set up by the first Sp_Init of the process.
extern SpHandleBucket *spMutexBuckets;
extern SpHandleBucket *spCondBuckets;
extern SpHandleBucket *spSemaphoreBuckets;  // "sid%d" -> SpSemaphoreEntry

// Sets up the registries once per process.
void Sp_SetupRegistries();
Tcl_Obj *Sp_NewHandleName(char kind);
void Sp_AddEntry(SpHandleBucket *registry, const char *text, SpEntryHead *entry);
// The entry under text with its use count raised, or null. With safeOnly,
// an entry that trusted code created is not there either: a sandbox that
// guessed its handle could otherwise lock it, wait on it or destroy it.
SpEntryHead *Sp_FindEntry(SpHandleBucket *registry, const char *text, int safeOnly = 0);
void Sp_ReleaseEntry(SpEntryHead *entry);
// One more use of an entry the caller already has in use.
void Sp_RetainEntry(SpEntryHead *entry);
// 1 removed; 0 in use or locked / waited on; -1 no such handle (with
// safeOnly, also one that trusted code created).
int Sp_DestroyMutexEntry(const char *text, int safeOnly = 0);
int Sp_DestroyCondEntry(const char *text, int safeOnly = 0);
// The same for any registry: under the bucket's lock, refused (0) while the
// entry is in use or busy says so; otherwise the entry leaves the registry
// and dispose frees it, the bucket's lock still held. -1: no such handle.
int Sp_DestroyEntry(SpHandleBucket *registry, const char *text, int (*busy)(SpEntryHead *),
                    void (*dispose)(SpEntryHead *), int safeOnly = 0);
// The record behind a mutex entry's slot, or null.
const void *Sp_EntryRecord(SpMutexEntry *entry);
// The lock and unlock of the commands. Every level a thread takes through
// them is given back when the thread ends, if it still holds it then; a hold
// keeps the entry in use meanwhile. Any thread may unlock a recursive
// mutex, one level at a time; an exclusive one only its holder.
// With a wait (Sp_LockWait), Sp_EntryLock may also answer SP_LOCK_DEADLOCK
// or SP_LOCK_INTERRUPTED, holding nothing new.
int Sp_EntryLock(SpMutexEntry *entry, Sp_LockWait *wait = nullptr);
int Sp_EntryUnlock(SpMutexEntry *entry);

// Results of Sp_CondEntryWait besides 1 (waited) and 0 (the mutex is not
// held by the caller).
constexpr int SP_COND_OTHER_MUTEX = -1;  // waits with another mutex are in progress
// timeout in milliseconds; 0 or less waits without limit. With a wait, also
// SP_LOCK_INTERRUPTED (the mutex held again, as after every wait).
int Sp_CondEntryWait(SpCondEntry *cond, SpMutexEntry *mutex, int timeout,
                     Sp_LockWait *wait = nullptr);
void Sp_CondEntryNotify(SpCondEntry *cond);

// The handles of the mutexes thread holds now (thread::info's locks).
Tcl_Obj *Sp_LocksHeldBy(Tcl_ThreadId thread, int safeOnly);

// ---- Shared by the command files ----

// Gives back a found entry's use reference on every path out of a command.
class SpEntryRef {
  public:
    explicit SpEntryRef(SpEntryHead *entry) : entry_(entry) {}
    ~SpEntryRef()
    {
        if (entry_ != nullptr) {
            Sp_ReleaseEntry(entry_);
        }
    }
    SpEntryRef(const SpEntryRef &) = delete;
    SpEntryRef &operator=(const SpEntryRef &) = delete;

  private:
    SpEntryHead *entry_;
};

// message as the result; TCL_ERROR.
int Sp_Fail(Tcl_Interp *interp, const char *message);
// "no such <what> "<handle>""; TCL_ERROR.
int Sp_NoSuchHandle(Tcl_Interp *interp, const char *what, Tcl_Obj *handle);
// The entry of registry named by handle with its use count raised, or null
// with "no such <what> ..." left in interp. A safe interp finds only the
// entries that safe interpreters created.
SpEntryHead *Sp_FindHandle(Tcl_Interp *interp, SpHandleBucket *registry, const char *what,
                           Tcl_Obj *handle);
// The option word of a command with options; unique abbreviations are
// accepted. Fewer than 2 words: the usage "option ?args?".
int Sp_GetOption(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *const options[],
                 int *index);

// thread::semaphore (sp_semaphore_commands.cpp).
int Sp_SemaphoreObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

#endif // THREAD_SP_INT_H
