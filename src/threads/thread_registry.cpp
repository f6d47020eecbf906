// The thread registry (a doubly linked list of ThreadRecords, newest first,
// and a hash table from thread id to record), "tid%p" thread handles, and the
// commands thread::id, thread::names and thread::exists. Lock: registryLock
// guards the list links, the table and the sameIdOlder chains.
#include <cstdio>

#include "threads/threads_int.h"

Thr_Mutex registryLock;

namespace {

// The list gives thread::names its order (newest first); the table finds a
// record by its id in constant time, whatever the number of threads.
ThreadRecord *registryHead GUARDED_BY(registryLock) = nullptr;

// Thread id -> the newest linked record with that id. An id is normally
// linked once, but a thread that ended without Tcl's thread finalisation
// leaves its record linked, and the system may give its id to a new thread:
// the new record then hides the old one, which waits in the new one's
// sameIdOlder chain, as it would behind it in the list.
Tcl_HashTable registryById GUARDED_BY(registryLock);
bool registryByIdMade GUARDED_BY(registryLock) = false;

void
Thr_IndexRecord(ThreadRecord *record) REQUIRES(registryLock)
{
    if (!registryByIdMade) {
        Tcl_InitHashTable(&registryById, TCL_ONE_WORD_KEYS);
        registryByIdMade = true;
    }
    int isNew = 0;
    Tcl_HashEntry *entry =
        Tcl_CreateHashEntry(&registryById, reinterpret_cast<const char *>(record->threadId), &isNew);
    record->sameIdOlder = isNew ? nullptr : static_cast<ThreadRecord *>(Tcl_GetHashValue(entry));
    Tcl_SetHashValue(entry, record);
}

void
Thr_UnindexRecord(ThreadRecord *record) REQUIRES(registryLock)
{
    Tcl_HashEntry *entry =
        Tcl_FindHashEntry(&registryById, reinterpret_cast<const char *>(record->threadId));
    if (entry == nullptr) {
        return;
    }
    auto *newest = static_cast<ThreadRecord *>(Tcl_GetHashValue(entry));
    if (newest == record) {
        if (record->sameIdOlder != nullptr) {
            Tcl_SetHashValue(entry, record->sameIdOlder);
        } else {
            Tcl_DeleteHashEntry(entry);
        }
    } else {
        for (ThreadRecord *r = newest; r->sameIdOlder != nullptr; r = r->sameIdOlder) {
            if (r->sameIdOlder == record) {
                r->sameIdOlder = record->sameIdOlder;
                break;
            }
        }
    }
    record->sameIdOlder = nullptr;
}

} // namespace

void
Thr_LinkStarting(ThreadRecord *record, Tcl_ThreadId id)
{
    if (registryHead != nullptr) {
        registryHead->prev = record;
    }
    record->next = registryHead;
    record->prev = nullptr;
    record->threadId = id;
    registryHead = record;
    Thr_IndexRecord(record);
}

void
Thr_PrepareOwnRecord(ThreadRecord *record)
{
    // Senders and cancellers find the thread through the registry, under
    // registryLock.
    Thr_PrepareEventQueue();
    Thr_PrepareCancel(record);
}

void
Thr_Link(ThreadRecord *record)
{
    Thr_PrepareOwnRecord(record);
    Thr_LinkStarting(record, Tcl_GetCurrentThread());
}

void
Thr_Unlink(ThreadRecord *record)
{
    if (record->prev != nullptr || record->next != nullptr || registryHead == record) {
        Thr_UnindexRecord(record);
    }
    if (record->prev != nullptr || record->next != nullptr) {
        if (record->prev != nullptr) {
            record->prev->next = record->next;
        } else {
            registryHead = record->next;
        }
        if (record->next != nullptr) {
            record->next->prev = record->prev;
        }
        record->next = nullptr;
        record->prev = nullptr;
    } else if (registryHead == record) {
        registryHead = nullptr;
    }
    // Otherwise the record is not linked; callers rely on this being harmless.
}

void
Thr_QueueToThread(ThreadRecord *record, Tcl_Event *event, Tcl_QueuePosition position)
{
    if (!record->queueHeld) {
        Tcl_ThreadQueueEvent(record->threadId, event, position);
        Tcl_ThreadAlert(record->threadId);
        return;
    }
    // Tcl would drop an event for a thread it has no queue for.
    if (position == TCL_QUEUE_HEAD) {
        event->nextPtr = record->heldFirst;
        record->heldFirst = event;
        if (record->heldLast == nullptr) {
            record->heldLast = event;
        }
        return;
    }
    event->nextPtr = nullptr;
    if (record->heldLast != nullptr) {
        record->heldLast->nextPtr = event;
    } else {
        record->heldFirst = event;
    }
    record->heldLast = event;
}

void
Thr_OpenQueue(ThreadRecord *record)
{
    // The queue's mutex was made by Thr_PrepareOwnRecord, before any sender
    // could queue to it once this lock is let go.
    MutexGuard guard(&registryLock);
    for (Tcl_Event *event = record->heldFirst; event != nullptr;) {
        Tcl_Event *next = event->nextPtr;
        Tcl_QueueEvent(event, TCL_QUEUE_TAIL);
        event = next;
    }
    record->heldFirst = nullptr;
    record->heldLast = nullptr;
    record->queueHeld = 0;
}

void
Thr_Unregister(ThreadRecord *record)
{
    if (record == nullptr) {
        record = Thr_OwnRecord();
    }
    MutexGuard guard(&registryLock);
    Thr_Unlink(record);
}

ThreadRecord *
Thr_Lookup(Tcl_ThreadId id)
{
    if (!registryByIdMade) {
        return nullptr;
    }
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&registryById, reinterpret_cast<const char *>(id));
    return entry != nullptr ? static_cast<ThreadRecord *>(Tcl_GetHashValue(entry)) : nullptr;
}

int
Thr_Snapshot(Tcl_ThreadId **ids)
{
    MutexGuard guard(&registryLock);
    int count = 0;
    for (ThreadRecord *record = registryHead; record != nullptr; record = record->next) {
        count++;
    }
    if (count == 0) {
        *ids = nullptr;
        return 0;
    }
    Tcl_ThreadId *out =
        reinterpret_cast<Tcl_ThreadId *>(Tcl_Alloc(static_cast<unsigned>(count) * sizeof(Tcl_ThreadId)));
    int i = 0;
    for (ThreadRecord *record = registryHead; record != nullptr; record = record->next) {
        out[i++] = record->threadId;
    }
    *ids = out;
    return count;
}

int
Thr_IsAlive(Tcl_ThreadId id)
{
    MutexGuard guard(&registryLock);
    return Thr_Lookup(id) != nullptr;
}

void
Thr_FormatHandle(Tcl_ThreadId id, char *buffer)
{
    std::snprintf(buffer, THR_HANDLE_SIZE, "tid%p", static_cast<void *>(id));
}

namespace {

void
Thr_DupHandle(Tcl_Obj *source, Tcl_Obj *copy)
{
    copy->internalRep.otherValuePtr = source->internalRep.otherValuePtr;
    copy->typePtr = source->typePtr;
}

// A parsed thread handle: the thread id kept beside the text, so that a
// script sending to one thread again and again parses its handle once. The
// text stays as it was (a handle may carry extra characters after the id),
// so the type has no string procedure; nothing else changes its value.
const Tcl_ObjType thrHandleType = {
    "threadhandle", nullptr, Thr_DupHandle, nullptr, nullptr, TCL_OBJTYPE_V0
};

} // namespace

int
Thr_ParseHandle(Tcl_Interp *interp, Tcl_Obj *handle, Tcl_ThreadId *id)
{
    if (handle->typePtr == &thrHandleType) {
        *id = static_cast<Tcl_ThreadId>(handle->internalRep.otherValuePtr);
        return TCL_OK;
    }
    const char *text = Tcl_GetString(handle);
    void *pointer = nullptr;
    if (std::sscanf(text, "tid%p", &pointer) != 1) {
        Tcl_AppendResult(interp, "invalid thread handle \"", text, "\"", nullptr);
        return TCL_ERROR;
    }
    if (handle->typePtr != nullptr && handle->typePtr->freeIntRepProc != nullptr) {
        handle->typePtr->freeIntRepProc(handle);
    }
    handle->internalRep.otherValuePtr = pointer;
    handle->typePtr = &thrHandleType;
    *id = static_cast<Tcl_ThreadId>(pointer);
    return TCL_OK;
}

void
Thr_NoSuchThread(Tcl_Interp *interp, Tcl_ThreadId id)
{
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(id, handle);
    Tcl_AppendResult(interp, "thread \"", handle, "\" does not exist", nullptr);
}

void
Thr_MarkSafety(ThreadRecord *record)
{
    // A safe child of another interpreter lives in a thread that is not its
    // own (its parent's scripts run there too): that thread stays out of
    // every sandbox's reach.
    Tcl_Interp *interp = record->interp;
    if (interp != nullptr && Tcl_IsSafe(interp) && Thr_GetParent(interp) == nullptr) {
        record->flags |= THR_SAFE;
    } else {
        record->flags &= ~THR_SAFE;
    }
}

int
Thr_Reaches(Tcl_Interp *interp, const ThreadRecord *record)
{
    return !Tcl_IsSafe(interp) || (record->flags & THR_SAFE);
}

ThreadRecord *
Thr_LookupFrom(Tcl_Interp *interp, Tcl_ThreadId id)
{
    ThreadRecord *record = Thr_Lookup(id);
    return record != nullptr && Thr_Reaches(interp, record) ? record : nullptr;
}

int
Thr_ReachesSelf(Tcl_Interp *interp)
{
    int reaches = 0;
    {
        MutexGuard guard(&registryLock);
        reaches = Thr_Reaches(interp, Thr_OwnRecord());
    }
    if (!reaches) {
        Thr_NoSuchThread(interp, Tcl_GetCurrentThread());
    }
    return reaches;
}

int
Thr_OwnsThread(Tcl_Interp *interp)
{
    ThreadRecord *record = Thr_OwnRecord();
    MutexGuard guard(&registryLock);
    return record->interp == interp && (record->flags & THR_SAFE);
}

// thread::id
int
Thr_IdObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(Tcl_GetCurrentThread(), handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return TCL_OK;
}

// thread::names
int
Thr_NamesObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    Tcl_ThreadId *ids = nullptr;
    int count = Thr_Snapshot(&ids);
    if (count == 0) {
        return TCL_OK;
    }
    Tcl_DString names;
    Tcl_DStringInit(&names);
    for (int i = 0; i < count; i++) {
        char handle[THR_HANDLE_SIZE];
        Thr_FormatHandle(ids[i], handle);
        Tcl_DStringAppendElement(&names, handle);
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_DStringValue(&names), Tcl_DStringLength(&names)));
    Tcl_DStringFree(&names);
    Tcl_Free(reinterpret_cast<char *>(ids));
    return TCL_OK;
}

// thread::exists id
int
Thr_ExistsObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Thr_FirstUse(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "id");
        return TCL_ERROR;
    }
    Tcl_ThreadId id;
    if (Thr_ParseHandle(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Thr_IsAlive(id)));
    return TCL_OK;
}
