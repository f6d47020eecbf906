// tsv::array, the registry of persistent-store handlers and the binding of
// shared arrays to stores. Locks, outermost first: the array's bucket (held
// by tsv::array for its whole run), svBindMutex (the texts currently bound),
// svRegistryMutex (the handler registry, held only to add or find a
// handler; a store is opened without it, as its open may add handlers).
// Opening a store never takes a second bucket, so binds in different
// threads cannot wait on each other's buckets.
#include <cstring>

#include "sharedvars/sv_int.h"

namespace {

// Newest first; rows are never removed.
SvStoreHandler *svStoreHandlers GUARDED_BY(svRegistryMutex) = nullptr;

// The handle texts bound to some array right now, each mapped to the private
// handler of its binding. A text enters when its store is opened and leaves
// when that store is closed, so checking a text needs no bucket lock.
Thr_Mutex svBindMutex;
Tcl_HashTable svBoundTexts GUARDED_BY(svBindMutex);
bool svBoundTextsReady GUARDED_BY(svBindMutex) = false;

// The handler whose typeName is the first typeLength bytes of text, or null.
SvStoreHandler *
Sv_FindStoreHandler(const char *text, size_t typeLength) REQUIRES(svRegistryMutex)
{
    for (SvStoreHandler *handler = svStoreHandlers; handler != nullptr;
         handler = handler->nextHandler) {
        if (handler->typeName != nullptr && std::strlen(handler->typeName) == typeLength &&
            std::strncmp(handler->typeName, text, typeLength) == 0) {
            return handler;
        }
    }
    return nullptr;
}

// Ends the record of a binding made by Sv_OpenStore and frees its private
// handler; the store itself has been closed.
void
Sv_ForgetStore(const char *text, SvStoreHandler *store)
{
    {
        MutexGuard bindGuard(&svBindMutex);
        Tcl_HashEntry *entry =
            svBoundTextsReady && text != nullptr ? Tcl_FindHashEntry(&svBoundTexts, text) : nullptr;
        if (entry != nullptr && Tcl_GetHashValue(entry) == store) {
            Tcl_DeleteHashEntry(entry);
        }
    }
    Tcl_Free(reinterpret_cast<char *>(store));
}

// Makes the array use an opened store; the bind text is kept for the
// binding's life.
void
Sv_AttachStore(SvArray *array, SvStoreHandler *store, const char *text)
    REQUIRES(array->bucket->lock)
{
    array->store = store;
    if (array->boundTo != nullptr) {
        Tcl_Free(array->boundTo);
    }
    size_t length = std::strlen(text);
    array->boundTo = Tcl_Alloc(length + 1);
    std::memcpy(array->boundTo, text, length + 1);
}

// The key/value pairs of tsv::array set and reset: one list word, or the
// words themselves. TCL_ERROR leaves the message.
int
Sv_GetPairs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *countPtr,
            Tcl_Obj *const **pairsPtr)
{
    if (objc == 4) {
        Tcl_Obj **elems = nullptr;
        if (Tcl_ListObjGetElements(interp, objv[3], countPtr, &elems) != TCL_OK) {
            return TCL_ERROR;
        }
        *pairsPtr = elems;
    } else {
        *countPtr = objc - 3;
        *pairsPtr = objv + 3;
    }
    if (*countPtr % 2 != 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("list must have an even number of elements", -1));
        return TCL_ERROR;
    }
    return TCL_OK;
}

// Stores copies of the pairs' values, writing each one through; stops at the
// first refused write.
int
Sv_SetPairs(Tcl_Interp *interp, SvArray *array, int count, Tcl_Obj *const pairs[])
    REQUIRES(array->bucket->lock)
{
    for (int i = 0; i < count; i += 2) {
        SvItem *item = Sv_FindItem(array, Tcl_GetString(pairs[i]), SV_MAKE_ITEM);
        Sv_HoldsItem(item);
        Tcl_DecrRefCount(item->value);
        item->value = Sv_CopyObj(pairs[i + 1]);
        Tcl_IncrRefCount(item->value);
        if (Sv_WriteThrough(interp, item, SV_CHANGED) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// The keys of array matching pattern (all keys for a null pattern), each
// followed by a copy of its value when withValues is set.
Tcl_Obj *
Sv_ListItems(SvArray *array, const char *pattern, bool withValues) REQUIRES(array->bucket->lock)
{
    Tcl_Obj *list = Tcl_NewObj();
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&array->items, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        const char *key = static_cast<const char *>(Tcl_GetHashKey(&array->items, entry));
        if (pattern != nullptr && !Tcl_StringMatch(key, pattern)) {
            continue;
        }
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(key, -1));
        if (withValues) {
            auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
            Sv_HoldsItem(item);
            Tcl_ListObjAppendElement(nullptr, list, Sv_CopyObj(item->value));
        }
    }
    return list;
}

// Binds array (found or created, bucket held) to the text: writes every
// element to the store, then loads the keys the store holds that are not in
// memory.
int
Sv_BindArray(Tcl_Interp *interp, SvArray *array, SvStoreHandler *store, const char *text)
    REQUIRES(array->bucket->lock)
{
    Sv_AttachStore(array, store, text);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&array->items, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *item = static_cast<SvItem *>(Tcl_GetHashValue(entry));
        Sv_HoldsItem(item);
        if (Sv_WriteThrough(interp, item, SV_CHANGED) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    // A handler that cannot walk its keys loads them on lookup only.
    if (store->firstKey == nullptr || store->nextKey == nullptr) {
        return TCL_OK;
    }
    char *key = nullptr;
    char *value = nullptr;
    int length = 0;
    for (int more = store->firstKey(store->storeHandle, &key, &value, &length); more == 0;
         more = store->nextKey(store->storeHandle, &key, &value, &length)) {
        if (store->freeValue != nullptr) {
            store->freeValue(value);
        }
        Sv_FindItem(array, key, SV_MAKE_ITEM);
    }
    return TCL_OK;
}

enum SvArrayOption {
    ARR_SET,
    ARR_RESET,
    ARR_GET,
    ARR_NAMES,
    ARR_SIZE,
    ARR_EXISTS,
    ARR_ISBOUND,
    ARR_BIND,
    ARR_UNBIND
};

// Runs one option of tsv::array on the array named by objv[2]. *arrayPtr is
// the array when it exists (bucket held); set, reset and bind store the
// array they create there, so that the caller releases its bucket. The
// bucket is held exactly when the array pointer is set, which the analysis
// cannot express; the helpers called here state their lock.
int
Sv_ArrayOption(Tcl_Interp *interp, int option, SvArray **arrayPtr, int objc,
               Tcl_Obj *const objv[]) NO_THREAD_SAFETY_ANALYSIS
{
    SvArray *array = *arrayPtr;
    const char *name = Tcl_GetString(objv[2]);
    const char *pattern = objc > 3 ? Tcl_GetString(objv[3]) : nullptr;

    switch (static_cast<SvArrayOption>(option)) {
    case ARR_EXISTS:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(array != nullptr));
        return TCL_OK;

    case ARR_ISBOUND:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(array != nullptr && array->store != nullptr));
        return TCL_OK;

    case ARR_SIZE:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(array != nullptr ? array->items.numEntries : 0));
        return TCL_OK;

    case ARR_GET:
    case ARR_NAMES:
        if (array != nullptr) {
            Tcl_SetObjResult(interp, Sv_ListItems(array, pattern, option == ARR_GET));
        }
        return TCL_OK;

    case ARR_SET:
    case ARR_RESET: {
        int count = 0;
        Tcl_Obj *const *pairs = nullptr;
        if (Sv_GetPairs(interp, objc, objv, &count, &pairs) != TCL_OK) {
            return TCL_ERROR;
        }
        if (array == nullptr) {
            array = *arrayPtr = Sv_FindArray(interp, name, SV_MAKE_ARRAY);
        }
        if (option == ARR_RESET && Sv_FlushArray(array) != 0) {
            if (array->store != nullptr) {
                Sv_SetStoreError(interp, array);
            }
            return TCL_ERROR;
        }
        return Sv_SetPairs(interp, array, count, pairs);
    }

    case ARR_BIND: {
        // A store's address names a file or a database of the host.
        if (Tcl_IsSafe(interp)) {
            Thr_SafeDenied(interp, "bind arrays");
            return TCL_ERROR;
        }
        if (objc < 4) {
            Tcl_WrongNumArgs(interp, 2, objv, "array handle");
            return TCL_ERROR;
        }
        if (array != nullptr && array->store != nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("array is already bound", -1));
            return TCL_ERROR;
        }
        const char *text = Tcl_GetString(objv[3]);
        SvStoreHandler *store = Sv_OpenStore(text);
        if (store == nullptr) {
            Tcl_AppendResult(interp, "can't open persistent storage on \"", text, "\"", nullptr);
            return TCL_ERROR;
        }
        if (array == nullptr) {
            // Another thread may have created, even bound, the array since
            // the lookup: from here on it is treated as an existing one.
            array = *arrayPtr = Sv_FindArray(interp, name, SV_MAKE_ARRAY);
            if (array->store != nullptr) {
                store->closeStore(store->storeHandle);
                Sv_ForgetStore(text, store);
                Tcl_SetObjResult(interp, Tcl_NewStringObj("array is already bound", -1));
                return TCL_ERROR;
            }
        }
        return Sv_BindArray(interp, array, store, text);
    }

    case ARR_UNBIND:
        if (Tcl_IsSafe(interp)) {
            Thr_SafeDenied(interp, "unbind arrays");
            return TCL_ERROR;
        }
        if (array == nullptr || array->store == nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("shared variable is not bound", -1));
            return TCL_ERROR;
        }
        if (Sv_CloseStore(array) != 0) {
            Sv_SetStoreError(interp, array);
            return TCL_ERROR;
        }
        return TCL_OK;
    }
    return TCL_ERROR;
}

} // namespace

extern "C" THREADPKG_API void
Sv_AddStoreHandler(const SvStoreHandler *handler)
{
    auto *copy = reinterpret_cast<SvStoreHandler *>(Tcl_Alloc(sizeof(SvStoreHandler)));
    *copy = *handler;
    copy->storeHandle = nullptr;
    MutexGuard guard(&svRegistryMutex);
    copy->nextHandler = svStoreHandlers;
    svStoreHandlers = copy;
}

SvStoreHandler *
Sv_OpenStore(const char *handle)
{
    const char *colon = std::strchr(handle, ':');
    size_t typeLength =
        colon != nullptr ? static_cast<size_t>(colon - handle) : std::strlen(handle);
    const char *address = colon != nullptr ? colon + 1 : nullptr;

    // Checking and recording the text under one lock makes two binds of the
    // same text, in any threads, end with at most one binding.
    MutexGuard bindGuard(&svBindMutex);
    if (!svBoundTextsReady) {
        Tcl_InitHashTable(&svBoundTexts, TCL_STRING_KEYS);
        svBoundTextsReady = true;
    }
    if (Tcl_FindHashEntry(&svBoundTexts, handle) != nullptr) {
        return nullptr;
    }
    SvStoreHandler *handler = nullptr;
    {
        MutexGuard registryGuard(&svRegistryMutex);
        handler = Sv_FindStoreHandler(handle, typeLength);
    }
    // Opened with the registry lock released (its rows are never freed or
    // changed): an open may register handlers of its own.
    ClientData storeHandle = handler != nullptr ? handler->openStore(address) : nullptr;
    SvStoreHandler *store = nullptr;
    if (storeHandle != nullptr) {
        store = reinterpret_cast<SvStoreHandler *>(Tcl_Alloc(sizeof(SvStoreHandler)));
        *store = *handler;
        store->storeHandle = storeHandle;
        store->nextHandler = nullptr;
    }
    if (store != nullptr) {
        int isNew = 0;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&svBoundTexts, handle, &isNew);
        Tcl_SetHashValue(entry, store);
    }
    return store;
}

int
Sv_CloseStore(SvArray *array)
{
    SvStoreHandler *store = array->store;
    if (store == nullptr) {
        return 0;
    }
    if (store->closeStore(store->storeHandle) == -1) {
        return 1;
    }
    Sv_ForgetStore(array->boundTo, store);
    array->store = nullptr;
    return 0;
}

// tsv::array option array ?arg ...?
// The bucket is held exactly when the array pointer is set (see
// Sv_ArrayOption), a conditional hold the analysis cannot express.
int
Sv_ArrayObjCmd(ClientData, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[]) NO_THREAD_SAFETY_ANALYSIS
{
    static const char *const options[] = {"set",    "reset",   "get",  "names",  "size",
                                          "exists", "isbound", "bind", "unbind", nullptr};
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "option array");
        return TCL_ERROR;
    }
    SvArray *array = Sv_FindArray(interp, Tcl_GetString(objv[2]), SV_SILENT);
    Tcl_ResetResult(interp);
    int option = 0;
    int status = Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &option);
    if (status == TCL_OK) {
        status = Sv_ArrayOption(interp, option, &array, objc, objv);
    }
    if (array != nullptr) {
        array->bucket->lock.Unlock();
    }
    return status;
}
