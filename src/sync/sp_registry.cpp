// The process-wide registries of mutex, condition-variable and semaphore
// handles: 32 buckets each, with use counts that keep an entry alive while a command
// uses it, and the per-thread list of mutexes locked through the commands
// that the thread gives back when it ends. Locks: spMasterMutex for the
// handle counter, a once-mutex for the one-time set-up; a bucket's lock for a
// table operation or a count update, and, in the destroy check only, a mutex
// record's guard inside it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sync/sp_int.h"

SpHandleBucket *spMutexBuckets = nullptr;
SpHandleBucket *spCondBuckets = nullptr;
SpHandleBucket *spSemaphoreBuckets = nullptr;

namespace {

int spHandleCounter GUARDED_BY(spMasterMutex) = 0;

// Handle numbers are consecutive, so successive handles fall into successive
// buckets. Texts the process never issued simply land somewhere and are not
// found there. strtol rather than atoi: atoi is undefined on overflow.
SpHandleBucket *
Sp_BucketFor(SpHandleBucket *registry, const char *text)
{
    const char *digits = std::strlen(text) < 4 ? text : text + 3;
    long number = std::strtol(digits, nullptr, 10) % SP_BUCKET_COUNT;
    if (number < 0) {
        number += SP_BUCKET_COUNT;
    }
    return &registry[number];
}

// Under the bucket's lock: the entry under text, or null.
SpEntryHead *
Sp_LookupLocked(SpHandleBucket *bucket, const char *text) REQUIRES(bucket->lock)
{
    Tcl_HashEntry *hashEntry = Tcl_FindHashEntry(&bucket->handles, text);
    return hashEntry == nullptr ? nullptr : static_cast<SpEntryHead *>(Tcl_GetHashValue(hashEntry));
}

} // namespace

// The slot is written by the first lock, which may run in another thread
// without the bucket lock.
const void *
Sp_EntryRecord(SpMutexEntry *entry)
{
    switch (entry->kind) {
    case 'm':
        return __atomic_load_n(&entry->primitive.excl, __ATOMIC_ACQUIRE);
    case 'r':
        return __atomic_load_n(&entry->primitive.rec, __ATOMIC_ACQUIRE);
    default:
        return __atomic_load_n(&entry->primitive.rw, __ATOMIC_ACQUIRE);
    }
}

// Sets up the registries once per process (one allocation for all buckets).
void
Sp_SetupRegistries()
{
    static Thr_Once spRegistryOnce;
    Thr_RunOnce(&spRegistryOnce, [] {
        constexpr int registries = 3;
        void *memory = Tcl_Alloc(registries * SP_BUCKET_COUNT * sizeof(SpHandleBucket));
        SpHandleBucket *buckets = new (memory) SpHandleBucket[registries * SP_BUCKET_COUNT]{};
        for (int i = 0; i < registries * SP_BUCKET_COUNT; i++) {
            MutexGuard guard(&buckets[i].lock);  // no other thread sees them yet
            Tcl_InitHashTable(&buckets[i].handles, TCL_STRING_KEYS);
        }
        spMutexBuckets = buckets;
        spCondBuckets = buckets + SP_BUCKET_COUNT;
        spSemaphoreBuckets = buckets + 2 * SP_BUCKET_COUNT;
    });
}

Tcl_Obj *
Sp_NewHandleName(char kind)
{
    int number;
    {
        MutexGuard master(&spMasterMutex);
        number = spHandleCounter++;
    }
    char text[TCL_INTEGER_SPACE + 4];
    std::snprintf(text, sizeof(text), "%cid%d", kind, number);
    return Tcl_NewStringObj(text, -1);
}

void
Sp_AddEntry(SpHandleBucket *registry, const char *text, SpEntryHead *entry)
{
    SpHandleBucket *bucket = Sp_BucketFor(registry, text);
    MutexGuard guard(&bucket->lock);
    int isNew = 0;
    Tcl_HashEntry *hashEntry = Tcl_CreateHashEntry(&bucket->handles, text, &isNew);
    Tcl_SetHashValue(hashEntry, entry);
    entry->bucket = bucket;
    entry->bucket->lock.AssertHeld();
    entry->useCount = 0;
    entry->hashEntry = hashEntry;
}

SpEntryHead *
Sp_FindEntry(SpHandleBucket *registry, const char *text)
{
    SpHandleBucket *bucket = Sp_BucketFor(registry, text);
    MutexGuard guard(&bucket->lock);
    SpEntryHead *entry = Sp_LookupLocked(bucket, text);
    if (entry != nullptr) {
        entry->bucket->lock.AssertHeld(); // an entry of this bucket
        entry->useCount++;
    }
    return entry;
}

void
Sp_ReleaseEntry(SpEntryHead *entry)
{
    MutexGuard guard(&entry->bucket->lock);
    entry->useCount--;
}

int
Sp_DestroyMutexEntry(const char *text)
{
    SpHandleBucket *bucket = Sp_BucketFor(spMutexBuckets, text);
    MutexGuard guard(&bucket->lock);
    SpMutexEntry *entry = reinterpret_cast<SpMutexEntry *>(Sp_LookupLocked(bucket, text));
    if (entry == nullptr) {
        return -1;
    }
    entry->head.bucket->lock.AssertHeld(); // an entry of this bucket
    // Every thread that locks, waits with or evaluates under the mutex holds
    // a use count meanwhile, so an unused, unlocked mutex cannot be reached
    // by anyone once its entry is gone.
    if (entry->head.useCount > 0 || Sp_MutexIsLockedBy(Sp_EntryRecord(entry), nullptr)) {
        return 0;
    }
    switch (entry->kind) {
    case 'm':
        Sp_ExclMutexFinalize(&entry->primitive.excl);
        break;
    case 'r':
        Sp_RecMutexFinalize(&entry->primitive.rec);
        break;
    default:
        Sp_RwMutexFinalize(&entry->primitive.rw);
        break;
    }
    Tcl_DeleteHashEntry(entry->head.hashEntry);
    entry->~SpMutexEntry();
    Tcl_Free(reinterpret_cast<char *>(entry));
    return 1;
}

int
Sp_DestroyCondEntry(const char *text)
{
    SpHandleBucket *bucket = Sp_BucketFor(spCondBuckets, text);
    MutexGuard guard(&bucket->lock);
    SpCondEntry *entry = reinterpret_cast<SpCondEntry *>(Sp_LookupLocked(bucket, text));
    if (entry == nullptr) {
        return -1;
    }
    entry->head.bucket->lock.AssertHeld(); // an entry of this bucket
    if (entry->head.useCount > 0 || entry->waitMutex != nullptr) {
        return 0;
    }
    Tcl_ConditionFinalize(&entry->cond);
    Tcl_DeleteHashEntry(entry->head.hashEntry);
    entry->~SpCondEntry();
    Tcl_Free(reinterpret_cast<char *>(entry));
    return 1;
}

int
Sp_DestroyEntry(SpHandleBucket *registry, const char *text, int (*busy)(SpEntryHead *),
                void (*dispose)(SpEntryHead *))
{
    SpHandleBucket *bucket = Sp_BucketFor(registry, text);
    MutexGuard guard(&bucket->lock);
    SpEntryHead *entry = Sp_LookupLocked(bucket, text);
    if (entry == nullptr) {
        return -1;
    }
    entry->bucket->lock.AssertHeld(); // an entry of this bucket
    if (entry->useCount > 0 || busy(entry)) {
        return 0;
    }
    Tcl_DeleteHashEntry(entry->hashEntry);
    dispose(entry);
    return 1;
}

void
Sp_RetainEntry(SpEntryHead *entry)
{
    MutexGuard guard(&entry->bucket->lock);
    entry->useCount++;
}

namespace {

// The exclusive and recursive mutexes a thread holds, with how many levels,
// so that its exit gives them back: only the holder may release them (an
// exclusive one is a platform mutex), so a mutex left held by a thread that
// has ended could never be unlocked or destroyed. Each hold keeps its entry
// in use. A thread's list is touched by that thread alone.
struct SpHold {
    SpMutexEntry *entry;
    int levels;
    SpHold *next;
};

struct SpThreadHolds {
    SpHold *holds;
    int exitHandlerSet;
};

Tcl_ThreadDataKey spHoldsKey;

SpThreadHolds *
Sp_OwnHolds()
{
    return static_cast<SpThreadHolds *>(Tcl_GetThreadData(&spHoldsKey, sizeof(SpThreadHolds)));
}

int
Sp_PrimitiveUnlock(SpMutexEntry *entry)
{
    switch (entry->kind) {
    case 'm':
        return Sp_ExclMutexUnlock(&entry->primitive.excl);
    case 'r':
        return Sp_RecMutexUnlock(&entry->primitive.rec);
    default:
        return 0;
    }
}

// Thread exit handler: the holder releases every level it still holds.
void
Sp_ReleaseHoldsOnExit(ClientData clientData)
{
    auto *own = static_cast<SpThreadHolds *>(clientData);
    SpHold *hold = own->holds;
    own->holds = nullptr;
    while (hold != nullptr) {
        SpHold *next = hold->next;
        for (int i = 0; i < hold->levels; i++) {
            (void)Sp_PrimitiveUnlock(hold->entry);
        }
        Sp_ReleaseEntry(&hold->entry->head);
        Tcl_Free(reinterpret_cast<char *>(hold));
        hold = next;
    }
}

void
Sp_NoteLocked(SpMutexEntry *entry)
{
    SpThreadHolds *own = Sp_OwnHolds();
    for (SpHold *hold = own->holds; hold != nullptr; hold = hold->next) {
        if (hold->entry == entry) {
            hold->levels++;
            return;
        }
    }
    if (!own->exitHandlerSet) {
        Tcl_CreateThreadExitHandler(Sp_ReleaseHoldsOnExit, own);
        own->exitHandlerSet = 1;
    }
    Sp_RetainEntry(&entry->head);
    auto *hold = reinterpret_cast<SpHold *>(Tcl_Alloc(sizeof(SpHold)));
    hold->entry = entry;
    hold->levels = 1;
    hold->next = own->holds;
    own->holds = hold;
}

void
Sp_NoteUnlocked(SpMutexEntry *entry)
{
    SpThreadHolds *own = Sp_OwnHolds();
    for (SpHold **link = &own->holds; *link != nullptr; link = &(*link)->next) {
        SpHold *hold = *link;
        if (hold->entry != entry) {
            continue;
        }
        if (--hold->levels == 0) {
            *link = hold->next;
            Sp_ReleaseEntry(&entry->head);
            Tcl_Free(reinterpret_cast<char *>(hold));
        }
        return;
    }
}

} // namespace

int
Sp_EntryLock(SpMutexEntry *entry)
{
    int locked = 0;
    switch (entry->kind) {
    case 'm':
        locked = Sp_ExclMutexLock(&entry->primitive.excl);
        break;
    case 'r':
        locked = Sp_RecMutexLock(&entry->primitive.rec);
        break;
    default:
        break;
    }
    if (locked) {
        Sp_NoteLocked(entry);
    }
    return locked;
}

int
Sp_EntryUnlock(SpMutexEntry *entry)
{
    int unlocked = Sp_PrimitiveUnlock(entry);
    if (unlocked) {
        Sp_NoteUnlocked(entry);
    }
    return unlocked;
}

int
Sp_CondEntryWait(SpCondEntry *cond, SpMutexEntry *mutex, int timeout)
{
    Tcl_Time limit = {timeout / 1000, (timeout % 1000) * 1000};
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    if (mutex->kind != 'm' || !Sp_MutexIsLockedBy(Sp_EntryRecord(mutex), self)) {
        return 0;
    }
    {
        // Two waits on one condition with different mutexes at once are
        // undefined for the platform condition, so the second is refused.
        MutexGuard guard(&cond->head.bucket->lock);
        if (cond->waiters > 0 && cond->waitMutex != mutex) {
            return SP_COND_OTHER_MUTEX;
        }
        cond->waiters++;
        cond->waitMutex = mutex;
    }
    // The caller holds the mutex and only the holder may release it, so the
    // wait cannot find it released meanwhile.
    (void)Sp_ExclMutexCondWait(&mutex->primitive.excl, &cond->cond, timeout > 0 ? &limit : nullptr);
    MutexGuard guard(&cond->head.bucket->lock);
    if (--cond->waiters == 0) {
        cond->waitMutex = nullptr;
    }
    return 1;
}

void
Sp_CondEntryNotify(SpCondEntry *cond)
{
    // Tcl ignores a condition that no wait has created yet.
    Tcl_ConditionNotify(&cond->cond);
}
