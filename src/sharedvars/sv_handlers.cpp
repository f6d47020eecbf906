// Persistent-store handlers: their registry, the handle texts bound right
// now, and every call into a handler (open, close, load, save, remove, the
// key walk, freeing its values, its last error). Knows no bucket, array or
// element; the store (sv_store.cpp) is its only caller besides tsv::array
// bind opening a store. Locks, outermost first: svBindMutex, then
// svRegistryMutex (held only to add or find a handler: a store is opened
// without it, as its open may add handlers); a caller may hold one bucket
// lock around them.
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
Sv_CloseStore(SvStoreHandler *store, const char *handle)
{
    if (store->closeStore(store->storeHandle) == -1) {
        return 1;
    }
    Sv_ForgetStore(handle, store);
    return 0;
}

Tcl_Obj *
Sv_StoreLoad(SvStoreHandler *store, const char *key)
{
    char *bytes = nullptr;
    Tcl_Size length = 0;
    if (store->getValue(store->storeHandle, key, &bytes, &length) != 0) {
        return nullptr;
    }
    Tcl_Obj *value = Tcl_NewStringObj(bytes, length);
    if (store->freeValue != nullptr) {
        store->freeValue(bytes);
    }
    return value;
}

int
Sv_StoreSave(SvStoreHandler *store, const char *key, Tcl_Obj *value)
{
    Tcl_Size length = 0;
    const char *bytes = Tcl_GetStringFromObj(value, &length);
    return store->putValue(store->storeHandle, key, bytes, length) == -1 ? 1 : 0;
}

int
Sv_StoreRemove(SvStoreHandler *store, const char *key)
{
    return store->removeKey(store->storeHandle, key) == -1 ? 1 : 0;
}

void
Sv_StoreWalk(SvStoreHandler *store, SvKeyVisitor *visit, void *context)
{
    // A handler that cannot walk its keys loads them on lookup only.
    if (store->firstKey == nullptr || store->nextKey == nullptr) {
        return;
    }
    char *key = nullptr;
    char *value = nullptr;
    Tcl_Size length = 0;
    for (int more = store->firstKey(store->storeHandle, &key, &value, &length); more == 0;
         more = store->nextKey(store->storeHandle, &key, &value, &length)) {
        if (store->freeValue != nullptr) {
            store->freeValue(value);
        }
        visit(context, key);
    }
}

const char *
Sv_StoreErrorText(SvStoreHandler *store)
{
    const char *text = nullptr;
    if (store != nullptr && store->lastError != nullptr) {
        text = store->lastError(store->storeHandle);
    }
    return text != nullptr ? text : "";
}
