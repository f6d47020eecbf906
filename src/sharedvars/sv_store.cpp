// The shared-variable store: 31 buckets of named arrays, element records
// recycled through per-bucket free lists, and the find/acquire/release/delete
// steps every tsv:: command is built from, with the calls into a bound
// array's store handler. Locks: one bucket lock at a time (recursive), taken
// by Sv_FindArray or Sv_AcquireItem and given back by Sv_ReleaseItem or the
// caller; a once-mutex only for the one-time creation of the bucket table.
#include <atomic>
#include <cstring>

#include "sharedvars/sv_int.h"

const char *svEmptyStringRep = nullptr;

namespace {

// Published with release order once every bucket is initialised, so a
// thread that sees the pointer also sees the tables.
std::atomic<SvBucket *> svBuckets{nullptr};
Thr_Once svInitOnce;

// Tcl's allocator serves a request from blocks of a power of two bytes,
// header included, so one allocation of SV_ITEM_CHUNK records (4800 bytes)
// would take 8 KiB, a third of it unused: 34 bytes lost per element. A
// block of records is therefore allocated in pieces that each fit 2 KiB
// with room for the header; only the last piece is smaller.
constexpr int SV_PIECE_BYTES = 2048 - 32;
constexpr int SV_ITEMS_PER_PIECE = static_cast<int>(SV_PIECE_BYTES / sizeof(SvItem));
static_assert(SV_ITEMS_PER_PIECE > 0 && SV_ITEMS_PER_PIECE <= SV_ITEM_CHUNK);

// Pops a free record of bucket, first filling the free list with a new block
// of SV_ITEM_CHUNK records when it is empty. Pieces are never freed: handle
// commands keep addresses.
SvItem *
Sv_TakeRecord(SvBucket *bucket) REQUIRES(bucket->lock)
{
    if (bucket->freeItems == nullptr) {
        // Pushed in order, so the block's last record becomes the head.
        for (int first = 0; first < SV_ITEM_CHUNK; first += SV_ITEMS_PER_PIECE) {
            int count = SV_ITEM_CHUNK - first < SV_ITEMS_PER_PIECE ? SV_ITEM_CHUNK - first
                                                                  : SV_ITEMS_PER_PIECE;
            size_t bytes = static_cast<size_t>(count) * sizeof(SvItem);
            auto *piece = reinterpret_cast<SvItem *>(Tcl_Alloc(static_cast<unsigned int>(bytes)));
            std::memset(static_cast<void *>(piece), 0, bytes);
            for (int i = 0; i < count; i++) {
                SvItem *record = &piece[i];
                record->bucket = bucket;
                record->bucket->lock.AssertHeld();
                record->nextFree = bucket->freeItems;
                bucket->freeItems = record;
            }
        }
    }
    SvItem *item = bucket->freeItems;
    item->bucket->lock.AssertHeld();
    bucket->freeItems = item->nextFree;
    item->nextFree = nullptr;
    return item;
}

// Returns a cleared record to the head of its bucket's free list, so it is
// the first to be reused.
void
Sv_PutRecord(SvItem *item) REQUIRES(item->bucket->lock)
{
    item->array = nullptr;
    item->entry = nullptr;
    item->handle = nullptr;
    item->value = nullptr;
    item->nextFree = item->bucket->freeItems;
    item->bucket->freeItems = item;
}

// The array called name in bucket, created when asked for; null otherwise.
SvArray *
Sv_LookupArray(SvBucket *bucket, const char *name, int flags) REQUIRES(bucket->lock)
{
    if (!(flags & SV_MAKE_ARRAY)) {
        Tcl_HashEntry *entry = Tcl_FindHashEntry(&bucket->arrays, name);
        return entry != nullptr ? static_cast<SvArray *>(Tcl_GetHashValue(entry)) : nullptr;
    }
    int isNew = 0;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&bucket->arrays, name, &isNew);
    if (!isNew) {
        return static_cast<SvArray *>(Tcl_GetHashValue(entry));
    }
    auto *array = reinterpret_cast<SvArray *>(Tcl_Alloc(sizeof(SvArray)));
    array->bucket = bucket;
    Sv_HoldsArray(array);
    array->entry = entry;
    array->boundTo = nullptr;
    array->store = nullptr;
    Tcl_InitHashTable(&array->items, TCL_STRING_KEYS);
    Tcl_SetHashValue(entry, array);
    return array;
}

} // namespace

// The tables are filled before the bucket table is published, when no other
// thread can reach them, so no bucket lock is needed.
void
Sv_InitStore()
{
    Thr_RunOnce(&svInitOnce, [] {
        auto *buckets = reinterpret_cast<SvBucket *>(Tcl_Alloc(SV_BUCKET_COUNT * sizeof(SvBucket)));
        std::memset(static_cast<void *>(buckets), 0, SV_BUCKET_COUNT * sizeof(SvBucket));
        for (int i = 0; i < SV_BUCKET_COUNT; i++) {
            SvBucket *bucket = &buckets[i];
            Tcl_InitHashTable(&bucket->arrays, TCL_STRING_KEYS);
            Tcl_InitHashTable(&bucket->handles, TCL_ONE_WORD_KEYS);
        }
        Tcl_Obj *empty = Tcl_NewObj();
        Tcl_IncrRefCount(empty);
        svEmptyStringRep = empty->bytes;
        Tcl_DecrRefCount(empty);
        svBuckets.store(buckets, std::memory_order_release);
    });
}

int
Sv_HashArrayName(const char *name)
{
    // The first character never enters the hash and the closing NUL does, as
    // a last multiplication; bytes count as signed. Scripts can see the
    // resulting grouping (tsv::names order, tsv::lock blocking), so it stays.
    unsigned int hash = 0;
    const char *p = name;
    while (*p != '\0') {
        p++;
        hash = 9 * hash + static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(*p)));
    }
    return static_cast<int>(hash % SV_BUCKET_COUNT);
}

SvBucket *
Sv_Bucket(int index)
{
    return &svBuckets.load(std::memory_order_acquire)[index];
}

// Returns with the bucket held when it finds (or makes) the array, which the
// analysis cannot express; the work is in the checked Sv_LookupArray.
SvArray *
Sv_FindArray(Tcl_Interp *interp, const char *name, int flags) NO_THREAD_SAFETY_ANALYSIS
{
    SvBucket *bucket = Sv_Bucket(Sv_HashArrayName(name));
    bucket->lock.Lock();
    SvArray *array = Sv_LookupArray(bucket, name, flags);
    if (array != nullptr) {
        return array;
    }
    bucket->lock.Unlock();
    if (interp != nullptr && !(flags & SV_SILENT)) {
        Tcl_AppendResult(interp, "\"", name, "\" is not a thread shared array", nullptr);
    }
    return nullptr;
}

SvItem *
Sv_FindItem(SvArray *array, const char *key, int flags)
{
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&array->items, key);
    if (entry != nullptr) {
        return static_cast<SvItem *>(Tcl_GetHashValue(entry));
    }

    Tcl_Obj *value = nullptr;
    SvStoreHandler *store = array->store;
    if (store != nullptr) {
        char *bytes = nullptr;
        int length = 0;
        if (store->getValue(store->storeHandle, key, &bytes, &length) == 0) {
            value = Tcl_NewStringObj(bytes, length);
            if (store->freeValue != nullptr) {
                store->freeValue(bytes);
            }
        }
    }
    if (value == nullptr) {
        if (!(flags & SV_MAKE_ITEM)) {
            return nullptr;
        }
        value = Tcl_NewObj();
    }

    int isNew = 0;
    entry = Tcl_CreateHashEntry(&array->items, key, &isNew);
    SvItem *item = Sv_TakeRecord(array->bucket);
    Sv_HoldsItem(item);
    item->array = array;
    item->entry = entry;
    item->handle = nullptr;
    item->value = value;
    Tcl_IncrRefCount(value);
    Tcl_SetHashValue(entry, item);
    return item;
}

// Returns with the element's bucket held on TCL_OK (see Sv_FindArray).
int
Sv_AcquireItem(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], SvItem **itemPtr,
               int *offsetPtr, int flags) NO_THREAD_SAFETY_ANALYSIS
{
    SvItem *item = *itemPtr;
    if (item != nullptr) {
        // A handle call. Only membership in the bucket's handle table tells
        // a live element from a recycled record.
        *offsetPtr = 2;
        SvBucket *bucket = item->bucket;
        bucket->lock.Lock();
        if (Tcl_FindHashEntry(&bucket->handles, reinterpret_cast<const char *>(item)) != nullptr) {
            return TCL_OK;
        }
        bucket->lock.Unlock();
        Tcl_SetObjResult(interp, Tcl_NewStringObj("key has been deleted", -1));
        return TCL_BREAK;
    }

    *offsetPtr = 3;
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "array key ?args?");
        return TCL_ERROR;
    }
    const char *arrayName = Tcl_GetString(objv[1]);
    const char *key = Tcl_GetString(objv[2]);
    SvArray *array = Sv_FindArray(interp, arrayName, flags);
    if (array == nullptr) {
        return TCL_BREAK;
    }
    item = Sv_FindItem(array, key, flags);
    if (item == nullptr) {
        array->bucket->lock.Unlock();
        Sv_AppendNoKey(interp, arrayName, key);
        return TCL_BREAK;
    }
    *itemPtr = item;
    return TCL_OK;
}

int
Sv_ReleaseItem(Tcl_Interp *interp, SvItem *item, int mode)
{
    int code = Sv_WriteThrough(interp, item, mode);
    item->bucket->lock.Unlock();
    return code;
}

int
Sv_WriteThrough(Tcl_Interp *interp, SvItem *item, int mode)
{
    switch (mode) {
    case SV_UNCHANGED:
        return TCL_OK;
    case SV_CHANGED: {
        // A script run by the command (a variable trace, say) may have
        // deleted the element meanwhile; there is then nothing to write.
        SvArray *array = item->array;
        if (array == nullptr) {
            return TCL_OK;
        }
        Sv_HoldsArray(array);
        SvStoreHandler *store = array->store;
        if (store == nullptr) {
            return TCL_OK;
        }
        int length = 0;
        const char *bytes = Tcl_GetStringFromObj(item->value, &length);
        if (store->putValue(store->storeHandle, Sv_ItemKey(item), bytes, length) == -1) {
            Sv_SetStoreError(interp, array);
            return TCL_ERROR;
        }
        return TCL_OK;
    }
    default:
        return TCL_ERROR;
    }
}

const char *
Sv_ItemKey(SvItem *item)
{
    Sv_HoldsArray(item->array);
    return static_cast<const char *>(Tcl_GetHashKey(&item->array->items, item->entry));
}

void
Sv_SetItemValue(SvItem *item, Tcl_Obj *value)
{
    Tcl_IncrRefCount(value);
    if (item->value != nullptr) {
        Tcl_DecrRefCount(item->value);
    }
    item->value = value;
}

int
Sv_DeleteItem(SvItem *item)
{
    SvArray *array = item->array;
    Sv_HoldsArray(array);
    SvStoreHandler *store = array->store;
    if (store != nullptr && store->removeKey(store->storeHandle, Sv_ItemKey(item)) == -1) {
        return 1;
    }
    if (item->value != nullptr) {
        Tcl_DecrRefCount(item->value);
    }
    if (item->handle != nullptr) {
        // Every handle command naming this record answers "key has been
        // deleted" from now on.
        Tcl_DeleteHashEntry(item->handle);
    }
    Tcl_DeleteHashEntry(item->entry);
    Sv_PutRecord(item);
    return 0;
}

int
Sv_FlushArray(SvArray *array)
{
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&array->items, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
        Sv_HoldsItem(item);
        if (Sv_DeleteItem(item) != 0) {
            return 1;
        }
    }
    return 0;
}

int
Sv_DeleteArray(SvArray *array)
{
    if (Sv_FlushArray(array) != 0) {
        return 1;
    }
    if (Sv_CloseStore(array) != 0) {
        return 1;
    }
    if (array->boundTo != nullptr) {
        Tcl_Free(array->boundTo);
        array->boundTo = nullptr;
    }
    Tcl_DeleteHashEntry(array->entry);
    Tcl_DeleteHashTable(&array->items);
    Tcl_Free(reinterpret_cast<char *>(array));
    return 0;
}

void
Sv_SetStoreError(Tcl_Interp *interp, SvArray *array)
{
    if (interp == nullptr) {
        return;
    }
    SvStoreHandler *store = array->store;
    const char *text = nullptr;
    if (store != nullptr && store->lastError != nullptr) {
        text = store->lastError(store->storeHandle);
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text != nullptr ? text : "", -1));
}

void
Sv_AppendNoKey(Tcl_Interp *interp, const char *arrayName, const char *key)
{
    if (interp != nullptr) {
        Tcl_AppendResult(interp, "no key ", arrayName, "(", key, ")", nullptr);
    }
}
