// The shared-variable store: 31 buckets of named arrays, element records
// recycled through per-bucket free lists, and the steps every tsv:: command
// is built from: look up, write through, rename, delete, bind and unbind.
// A bound array's store is reached only through sv_handlers.cpp. Locks: the
// caller holds the bucket of what it names (see sv_access.cpp); a
// once-mutex only for the one-time creation of the bucket table.
#include <atomic>
#include <cstring>

#include "sharedvars/sv_int.h"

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
                record->bucket->lock.AssertHeld(); // the bucket just assigned
                record->nextFree = bucket->freeItems;
                bucket->freeItems = record;
            }
        }
    }
    SvItem *item = bucket->freeItems;
    item->bucket->lock.AssertHeld(); // a record of this bucket's free list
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
    item->stored = nullptr;
    item->dropped = 0;
    item->nextFree = item->bucket->freeItems;
    item->bucket->freeItems = item;
}

// The array record's bucket is the one it is made in.
SvArray *
Sv_NewArray(SvBucket *bucket, Tcl_HashEntry *entry) REQUIRES(bucket->lock)
{
    auto *array = reinterpret_cast<SvArray *>(Tcl_Alloc(sizeof(SvArray)));
    array->bucket = bucket;
    Sv_HoldsArray(array); // the bucket just assigned
    array->entry = entry;
    array->boundTo = nullptr;
    array->store = nullptr;
    Tcl_InitHashTable(&array->items, TCL_STRING_KEYS);
    Tcl_SetHashValue(entry, array);
    return array;
}

// The array uses an opened store; the bind text is kept for the binding's life.
void
Sv_AttachStore(SvArray *array, SvStoreHandler *store, const char *text)
    REQUIRES(array->bucket->lock)
{
    array->store = store;
    if (array->boundTo != nullptr) {
        Tcl_Free(array->boundTo);
    }
    array->boundTo = Thr_CopyString(text);
}

// Loads a key of a store being bound (Sv_StoreWalk's visitor); context is
// the array being bound.
void
Sv_LoadStoredKey(void *context, const char *key)
{
    auto *array = static_cast<SvArray *>(context);
    Sv_HoldsArray(array); // Sv_BindArray, which walks the store, holds it
    Sv_FindItem(array, key, SV_MAKE_ITEM);
}

} // namespace

SvArray *
Sv_LookupArray(SvBucket *bucket, const char *name, int flags)
{
    if (!(flags & SV_MAKE_ARRAY)) {
        Tcl_HashEntry *entry = Tcl_FindHashEntry(&bucket->arrays, name);
        return entry != nullptr ? static_cast<SvArray *>(Tcl_GetHashValue(entry)) : nullptr;
    }
    int isNew = 0;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&bucket->arrays, name, &isNew);
    return isNew ? Sv_NewArray(bucket, entry) : static_cast<SvArray *>(Tcl_GetHashValue(entry));
}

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
            Tcl_InitHashTable(&bucket->waitQueues, TCL_STRING_KEYS);
        }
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

SvItem *
Sv_FindItem(SvArray *array, const char *key, int flags)
{
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&array->items, key);
    if (entry != nullptr) {
        return static_cast<SvItem *>(Tcl_GetHashValue(entry));
    }

    Tcl_Obj *value = array->store != nullptr && !(flags & SV_IN_MEMORY)
                         ? Sv_StoreLoad(array->store, key)
                         : nullptr;
    if (value == nullptr) {
        if (!(flags & SV_MAKE_ITEM)) {
            return nullptr;
        }
        value = Tcl_NewObj();
    }

    int isNew = 0;
    entry = Tcl_CreateHashEntry(&array->items, key, &isNew);
    SvItem *item = Sv_TakeRecord(array->bucket);
    Sv_HoldsItem(item); // a record of the array's bucket
    item->array = array;
    item->entry = entry;
    item->handle = nullptr;
    item->stored = value;
    item->dropped = 0;
    Tcl_IncrRefCount(value);
    Tcl_SetHashValue(entry, item);
    Sv_ItemNamed(item);
    return item;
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
        Sv_HoldsArray(array); // an element's array shares its bucket
        if (array->store == nullptr) {
            return TCL_OK;
        }
        if (Sv_StoreSave(array->store, Sv_ItemKey(item), Sv_ItemValue(item)) != 0) {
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
    Sv_HoldsArray(item->array); // an element's array shares its bucket
    return static_cast<const char *>(Tcl_GetHashKey(&item->array->items, item->entry));
}

void
Sv_SetItemValue(SvItem *item, Tcl_Obj *value)
{
    Tcl_IncrRefCount(value);
    if (item->stored != nullptr) {
        Tcl_DecrRefCount(item->stored);
    }
    item->stored = value;
    item->dropped = 0;
    Sv_NoteChange(item);
}

int
Sv_DeleteItem(SvItem *item)
{
    SvArray *array = item->array;
    Sv_HoldsArray(array); // an element's array shares its bucket
    if (array->store != nullptr && Sv_StoreRemove(array->store, Sv_ItemKey(item)) != 0) {
        return 1;
    }
    Sv_ItemUnnamed(item);
    if (item->stored != nullptr) {
        Tcl_DecrRefCount(item->stored);
    }
    if (item->handle != nullptr) {
        // Every handle command made for this element answers "key has been
        // deleted" from now on, also once the record holds a new element:
        // the handles of that one carry the next generation.
        Tcl_DeleteHashEntry(item->handle);
        item->generation++;
    }
    Tcl_DeleteHashEntry(item->entry);
    Sv_PutRecord(item);
    return 0;
}

int
Sv_DeleteKey(SvArray *array, const char *key)
{
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&array->items, key);
    if (entry == nullptr) {
        return -1;
    }
    auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
    Sv_HoldsItem(item); // an element of the array, in its bucket
    return Sv_DeleteItem(item);
}

SvRename
Sv_RenameItem(SvItem *item, const char *newKey)
{
    SvArray *array = item->array;
    Sv_HoldsArray(array); // an element's array shares its bucket
    int isNew = 0;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&array->items, newKey, &isNew);
    if (!isNew) {
        return SvRename::KEY_EXISTS;
    }
    if (array->store != nullptr && Sv_StoreRemove(array->store, Sv_ItemKey(item)) != 0) {
        Tcl_DeleteHashEntry(entry);
        return SvRename::REFUSED;
    }
    // Record, value and handle stay: handle commands follow the element.
    Sv_ItemUnnamed(item);
    Tcl_DeleteHashEntry(item->entry);
    item->entry = entry;
    Tcl_SetHashValue(entry, item);
    Sv_ItemNamed(item);
    return SvRename::DONE;
}

SvHandle *
Sv_AddHandle(SvItem *item)
{
    if (item->handle == nullptr) {
        int isNew = 0;
        item->handle = Tcl_CreateHashEntry(&item->bucket->handles,
                                           reinterpret_cast<const char *>(item), &isNew);
    }
    auto *handle = reinterpret_cast<SvHandle *>(Tcl_Alloc(sizeof(SvHandle)));
    handle->item = item;
    handle->generation = item->generation;
    return handle;
}

bool
Sv_HandleIsLive(const SvHandle *handle)
{
    // A free record has no entry in the handle table, a record that holds
    // a later element a later generation.
    SvItem *item = handle->item;
    Sv_HoldsItem(item); // the handle's record, whose bucket the caller holds
    return Tcl_FindHashEntry(&item->bucket->handles, reinterpret_cast<const char *>(item)) !=
               nullptr &&
           item->generation == handle->generation;
}

int
Sv_FlushArray(SvArray *array)
{
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&array->items, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
        Sv_HoldsItem(item); // an element of the array, in its bucket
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
    if (Sv_UnbindArray(array) != 0) {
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

int
Sv_BindArray(Tcl_Interp *interp, SvArray *array, SvStoreHandler *store, const char *text)
{
    Sv_AttachStore(array, store, text);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&array->items, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
        Sv_HoldsItem(item); // an element of the array, in its bucket
        if (Sv_WriteThrough(interp, item, SV_CHANGED) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    Sv_StoreWalk(store, Sv_LoadStoredKey, array);
    return TCL_OK;
}

int
Sv_UnbindArray(SvArray *array)
{
    SvStoreHandler *store = array->store;
    if (store == nullptr) {
        return 0;
    }
    if (Sv_CloseStore(store, array->boundTo) != 0) {
        return 1;
    }
    array->store = nullptr;
    return 0;
}

void
Sv_SetStoreError(Tcl_Interp *interp, SvArray *array)
{
    if (interp != nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(Sv_StoreErrorText(array->store), -1));
    }
}

void
Sv_SetItemStoreError(Tcl_Interp *interp, SvItem *item)
{
    Sv_HoldsArray(item->array); // an element's array shares its bucket
    Sv_SetStoreError(interp, item->array);
}

// The stored value, unshared, placeholders and all.
Tcl_Obj *
Sv_OwnStored(SvItem *item) REQUIRES(item->bucket->lock)
{
    if (Tcl_IsShared(item->stored)) {
        Tcl_Obj *own = Tcl_DuplicateObj(item->stored);
        Tcl_IncrRefCount(own);
        Tcl_DecrRefCount(item->stored);
        item->stored = own;
    }
    return item->stored;
}

// Drops the placeholders. A value with placeholders was a list when they
// were left, and only the functions here have touched it since.
void
Sv_DropPlaceholders(SvItem *item) REQUIRES(item->bucket->lock)
{
    if (item->dropped > 0) {
        Tcl_ListObjReplace(nullptr, Sv_OwnStored(item), 0, item->dropped, 0, nullptr);
        item->dropped = 0;
    }
}

Tcl_Obj *
Sv_ItemValue(SvItem *item)
{
    Sv_DropPlaceholders(item);
    return item->stored;
}

Tcl_Obj *
Sv_OwnValue(SvItem *item)
{
    Sv_NoteChange(item);
    Sv_DropPlaceholders(item);
    return Sv_OwnStored(item);
}

int
Sv_ListElements(Tcl_Interp *interp, SvItem *item, Tcl_Size *lengthPtr, Tcl_Obj ***elemsPtr)
{
    Tcl_Size total = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(interp, item->stored, &total, &elems) != TCL_OK) {
        return TCL_ERROR;
    }
    *lengthPtr = total - item->dropped;
    *elemsPtr = elems + item->dropped;
    return TCL_OK;
}

int
Sv_ListLength(Tcl_Interp *interp, SvItem *item, Tcl_Size *lengthPtr)
{
    Tcl_Obj **elems = nullptr;
    return Sv_ListElements(interp, item, lengthPtr, &elems);
}

// Drops the placeholders of a list that kept no more elements than it has
// placeholders after a removal. The move costs no more than the takings
// that left them, so the placeholders stay fewer than the elements and
// every list operation keeps its amortised cost.
void
Sv_TrimPlaceholders(SvItem *item, Tcl_Obj *list, Tcl_Size total) REQUIRES(item->bucket->lock)
{
    if (item->dropped > 0 && item->dropped >= total - item->dropped) {
        Tcl_ListObjReplace(nullptr, list, 0, item->dropped, 0, nullptr);
        item->dropped = 0;
    }
}

int
Sv_ListTake(Tcl_Interp *interp, SvItem *item, Tcl_Size index, Tcl_Obj **elementPtr)
{
    Sv_NoteChange(item);
    Tcl_Obj *list = Sv_OwnStored(item);
    Tcl_Size total = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(interp, list, &total, &elems) != TCL_OK) {
        return TCL_ERROR;
    }
    // The element goes to the caller itself: once out of the list nothing
    // else in the store reaches it, so no slot of the list may keep it.
    Tcl_Size at = item->dropped + index;
    Tcl_Obj *element = elems[at];
    Tcl_IncrRefCount(element);
    Tcl_Size kept = total - at - 1;
    if (index == 0 && kept > item->dropped + 1) {
        // Replacing one slot by one moves nothing. Every placeholder is the
        // same empty object, the one in the slot before when there is one,
        // so that taking the head allocates nothing.
        Tcl_Obj *placeholder = item->dropped > 0 ? elems[item->dropped - 1] : Tcl_NewObj();
        Tcl_ListObjReplace(nullptr, list, at, 1, 1, &placeholder);
        item->dropped++;
    } else if (index == 0) {
        // Few elements are left behind the head: moving them costs no more
        // than the takings that left the placeholders.
        Tcl_ListObjReplace(nullptr, list, 0, at + 1, 0, nullptr);
        item->dropped = 0;
    } else {
        Tcl_ListObjReplace(nullptr, list, at, 1, 0, nullptr);
        Sv_TrimPlaceholders(item, list, total - 1);
    }
    *elementPtr = element;
    return TCL_OK;
}

int
Sv_ListReplace(Tcl_Interp *interp, SvItem *item, Tcl_Size first, Tcl_Size count,
               Tcl_Size objc, Tcl_Obj *const objv[])
{
    Sv_NoteChange(item);
    Tcl_Obj *list = Sv_OwnStored(item);
    Tcl_Size total = 0;
    if (Tcl_ListObjLength(interp, list, &total) != TCL_OK) {
        return TCL_ERROR;
    }
    // Clamped to the elements as Tcl clamps to a list's: never into the
    // placeholders.
    Tcl_Size length = total - item->dropped;
    first = first < 0 ? 0 : (first > length ? length : first);
    count = count < 0 ? 0 : (count > length - first ? length - first : count);
    if (first == 0 && count == 0 && objc > 0 && objc <= item->dropped) {
        // New head elements fill the slots of the last placeholders, one for
        // one, so giving back a head taken moves nothing either.
        item->dropped -= objc;
        Tcl_ListObjReplace(nullptr, list, item->dropped, objc, objc, objv);
        return TCL_OK;
    }
    if (Tcl_ListObjReplace(interp, list, item->dropped + first, count, objc, objv) != TCL_OK) {
        // Only a list that would grow past Tcl's largest fails, before it
        // changes; the placeholders must not be what makes it too long.
        if (item->dropped == 0) {
            return TCL_ERROR;
        }
        if (interp != nullptr) {
            Tcl_ResetResult(interp);
        }
        Sv_DropPlaceholders(item);
        return Tcl_ListObjReplace(interp, list, first, count, objc, objv);
    }
    Sv_TrimPlaceholders(item, list, total - count + objc);
    return TCL_OK;
}

int
Sv_ListInsert(Tcl_Interp *interp, SvItem *item, Tcl_Size index, Tcl_Obj *element)
{
    return Sv_ListReplace(interp, item, index, 0, 1, &element);
}

const char *
Sv_ArrayName(SvArray *array)
{
    return static_cast<const char *>(Tcl_GetHashKey(&array->bucket->arrays, array->entry));
}

void
Sv_AppendNoKey(Tcl_Interp *interp, const char *arrayName, const char *key)
{
    if (interp != nullptr) {
        Tcl_AppendResult(interp, "no key ", arrayName, "(", key, ")", nullptr);
    }
}

void
Sv_AppendNoArray(Tcl_Interp *interp, const char *name)
{
    if (interp != nullptr) {
        Tcl_AppendResult(interp, "\"", name, "\" is not a thread shared array", nullptr);
    }
}
