// The process-wide registries of mutex, condition-variable and semaphore
// handles: 32 buckets each, with use counts that keep an entry alive while a command
// uses it (a safe interpreter finds only the entries that safe interpreters
// created), and the per-thread list of mutexes locked through the commands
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

// Under the bucket's lock: the entry under text, or null; with safeOnly,
// null for an entry that trusted code created too.
SpEntryHead *
Sp_LookupLocked(SpHandleBucket *bucket, const char *text, int safeOnly) REQUIRES(bucket->lock)
{
    Tcl_HashEntry *hashEntry = Tcl_FindHashEntry(&bucket->handles, text);
    if (hashEntry == nullptr) {
        return nullptr;
    }
    auto *entry = static_cast<SpEntryHead *>(Tcl_GetHashValue(hashEntry));
    return safeOnly && !entry->safe ? nullptr : entry;
}

} // namespace

// The handles of the mutexes thread holds now, of every kind, for
// thread::info: each bucket's lock in turn, a record's guard inside it.
Tcl_Obj *
Sp_LocksHeldBy(Tcl_ThreadId thread, int safeOnly)
{
    Tcl_Obj *list = Tcl_NewObj();
    for (int i = 0; i < SP_BUCKET_COUNT; i++) {
        SpHandleBucket *bucket = &spMutexBuckets[i];
        MutexGuard guard(&bucket->lock);
        Tcl_HashSearch search;
        for (Tcl_HashEntry *hashEntry = Tcl_FirstHashEntry(&bucket->handles, &search);
             hashEntry != nullptr; hashEntry = Tcl_NextHashEntry(&search)) {
            auto *entry = static_cast<SpMutexEntry *>(Tcl_GetHashValue(hashEntry));
            if ((!safeOnly || entry->head.safe) && Sp_MutexHeldBy(Sp_EntryRecord(entry), thread)) {
                Tcl_ListObjAppendElement(
                    nullptr, list,
                    Tcl_NewStringObj(static_cast<const char *>(Tcl_GetHashKey(&bucket->handles, hashEntry)), -1));
            }
        }
    }
    return list;
}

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
        Thr_SetLocksInfo(Sp_LocksHeldBy);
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
Sp_FindEntry(SpHandleBucket *registry, const char *text, int safeOnly)
{
    SpHandleBucket *bucket = Sp_BucketFor(registry, text);
    MutexGuard guard(&bucket->lock);
    SpEntryHead *entry = Sp_LookupLocked(bucket, text, safeOnly);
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
Sp_DestroyMutexEntry(const char *text, int safeOnly)
{
    SpHandleBucket *bucket = Sp_BucketFor(spMutexBuckets, text);
    MutexGuard guard(&bucket->lock);
    SpMutexEntry *entry =
        reinterpret_cast<SpMutexEntry *>(Sp_LookupLocked(bucket, text, safeOnly));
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
Sp_DestroyCondEntry(const char *text, int safeOnly)
{
    SpHandleBucket *bucket = Sp_BucketFor(spCondBuckets, text);
    MutexGuard guard(&bucket->lock);
    SpCondEntry *entry = reinterpret_cast<SpCondEntry *>(Sp_LookupLocked(bucket, text, safeOnly));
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
                void (*dispose)(SpEntryHead *), int safeOnly)
{
    SpHandleBucket *bucket = Sp_BucketFor(registry, text);
    MutexGuard guard(&bucket->lock);
    SpEntryHead *entry = Sp_LookupLocked(bucket, text, safeOnly);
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

// The exclusive and recursive mutexes a thread has locked, with how many
// levels, so that its exit gives back what it still holds: an exclusive
// mutex is a platform mutex that only its holder may release, so one left
// held by a thread that has ended could never be unlocked or destroyed. Each
// hold keeps its entry in use. A hold is in its thread's list, which that
// thread alone links, walks and frees; levels and released change under
// the entry's bucket lock. Another thread's unlock may give back the last
// level of a recursive mutex's hold: it marks the hold released and never
// touches it again, and the owner frees it on its next walk.
struct SpHold {
    SpMutexEntry *entry;      // fixed; not used once released (the entry may be gone)
    SpHandleBucket *bucket;   // the entry's bucket, fixed; buckets are never freed
    int levels GUARDED_BY(bucket->lock);
    // Set under the bucket lock, as its last step, by whoever gives back
    // the last level; read by the owner without it.
    std::atomic<int> released;
    SpHold *next;             // the owner's list
};

namespace {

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

// The last level of hold is given back: the entry is no longer in use by it.
void
Sp_EndHold(SpHold *hold) REQUIRES(hold->bucket->lock)
{
    SpMutexEntry *entry = hold->entry;
    entry->head.bucket->lock.AssertHeld(); // the hold's bucket
    if (entry->kind == 'r') {
        entry->recHold = nullptr;
    }
    entry->head.useCount--;
    hold->levels = 0;
    hold->released.store(1, std::memory_order_release);
}

// Thread exit handler: the holder gives back every level it still holds.
void
Sp_ReleaseHoldsOnExit(ClientData clientData)
{
    auto *own = static_cast<SpThreadHolds *>(clientData);
    SpHold *hold = own->holds;
    own->holds = nullptr;
    while (hold != nullptr) {
        SpHold *next = hold->next;
        {
            MutexGuard guard(&hold->bucket->lock);
            if (!hold->released.load(std::memory_order_relaxed)) {
                SpMutexEntry *entry = hold->entry;
                for (int i = 0; i < hold->levels; i++) {
                    (void)(entry->kind == 'm' ? Sp_ExclMutexUnlock(&entry->primitive.excl)
                                              : Sp_RecMutexUnlock(&entry->primitive.rec));
                }
                Sp_EndHold(hold);
            }
        }
        hold->~SpHold();
        Tcl_Free(reinterpret_cast<char *>(hold));
        hold = next;
    }
}

// A new hold of one level on entry, in the calling thread's list; holds that
// other threads released are freed on the way.
SpHold *
Sp_NewHold(SpMutexEntry *entry)
{
    SpThreadHolds *own = Sp_OwnHolds();
    for (SpHold **link = &own->holds; *link != nullptr;) {
        SpHold *hold = *link;
        if (hold->released.load(std::memory_order_acquire)) {
            *link = hold->next;
            hold->~SpHold();
            Tcl_Free(reinterpret_cast<char *>(hold));
        } else {
            link = &hold->next;
        }
    }
    if (!own->exitHandlerSet) {
        Tcl_CreateThreadExitHandler(Sp_ReleaseHoldsOnExit, own);
        own->exitHandlerSet = 1;
    }
    auto *hold = new (Tcl_Alloc(sizeof(SpHold))) SpHold{};
    hold->entry = entry;
    hold->bucket = entry->head.bucket;
    hold->next = own->holds;
    own->holds = hold;
    MutexGuard guard(&hold->bucket->lock);
    hold->levels = 1;
    entry->head.bucket->lock.AssertHeld(); // the hold's bucket
    entry->head.useCount++;
    if (entry->kind == 'r') {
        entry->recHold = hold;
    }
    return hold;
}

// The calling thread's live hold of entry, or null.
SpHold *
Sp_FindOwnHold(SpMutexEntry *entry)
{
    for (SpHold *hold = Sp_OwnHolds()->holds; hold != nullptr; hold = hold->next) {
        if (hold->entry == entry && !hold->released.load(std::memory_order_acquire)) {
            return hold;
        }
    }
    return nullptr;
}

} // namespace

int
Sp_EntryLock(SpMutexEntry *entry, Sp_LockWait *wait)
{
    switch (entry->kind) {
    case 'm': {
        int result = Sp_ExclMutexLock(&entry->primitive.excl, wait);
        if (result != 1) {
            return result;
        }
        break;
    }
    case 'r': {
        // A holder's further level is taken under the bucket lock, which
        // orders it with an unlock from another thread.
        {
            MutexGuard guard(&entry->head.bucket->lock);
            SpHold *hold = entry->recHold;
            if (hold != nullptr &&
                Sp_MutexIsLockedBy(Sp_EntryRecord(entry), Tcl_GetCurrentThread())) {
                hold->bucket->lock.AssertHeld(); // the entry's bucket
                (void)Sp_RecMutexLock(&entry->primitive.rec);
                hold->levels++;
                return 1;
            }
        }
        // Not the holder: waits until the mutex is free.
        int result = Sp_RecMutexLock(&entry->primitive.rec, wait);
        if (result != 1) {
            return result;
        }
        break;
    }
    default:
        return 0;
    }
    (void)Sp_NewHold(entry);
    return 1;
}

int
Sp_EntryUnlock(SpMutexEntry *entry)
{
    if (entry->kind == 'r') {
        // The level is given back and its hold updated in one step under
        // the bucket lock, so that a lock taken after it sees both.
        MutexGuard guard(&entry->head.bucket->lock);
        SpHold *hold = entry->recHold;
        if (hold == nullptr) {
            return 0;
        }
        hold->bucket->lock.AssertHeld(); // the entry's bucket
        (void)Sp_RecMutexUnlock(&entry->primitive.rec);
        if (--hold->levels == 0) {
            Sp_EndHold(hold);
        }
        return 1;
    }
    if (entry->kind != 'm') {
        return 0;
    }
    SpHold *hold = Sp_FindOwnHold(entry);
    if (hold == nullptr || !Sp_ExclMutexUnlock(&entry->primitive.excl)) {
        return 0;
    }
    MutexGuard guard(&hold->bucket->lock);
    Sp_EndHold(hold);
    return 1;
}

int
Sp_CondEntryWait(SpCondEntry *cond, SpMutexEntry *mutex, int timeout, Sp_LockWait *wait)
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
    int result = Sp_ExclMutexCondWait(&mutex->primitive.excl, &cond->cond,
                                      timeout > 0 ? &limit : nullptr, wait);
    MutexGuard guard(&cond->head.bucket->lock);
    if (--cond->waiters == 0) {
        cond->waitMutex = nullptr;
    }
    return result == SP_LOCK_INTERRUPTED ? result : 1;
}

void
Sp_CondEntryNotify(SpCondEntry *cond)
{
    // Tcl ignores a condition that no wait has created yet.
    Tcl_ConditionNotify(&cond->cond);
}
