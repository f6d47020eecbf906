// Waiting for a shared list: the queues of threads blocked in tsv::bpop and
// tsv::bpush, found by name and marked when their list may have changed,
// the serving of the marked ones whenever a command lets a bucket go, and
// the wait itself, which serves the waiting thread's own event loop. Leans on
// the store below and on Tcl's notifier for wake-ups. Lock: the bucket of
// the list, held to look, link, serve and unlink, never while a waiter
// serves events; a wake-up queues a Tcl event to the waiter's thread under
// the bucket (Tcl's notifier locks are leaves).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "sharedvars/sv_int.h"

// One blocked command, on its thread's stack. A server unlinks it, hands it
// its element (taker) or appends its value (giver), and only then sets
// served, after which the record may be gone at any moment.
struct SvWaiter {
    SvWaitKind kind;
    Tcl_ThreadId thread;
    SvBucket *bucket; // fixed
    int limit;        // giver: the list's room
    SvWaitQueue *queue GUARDED_BY(bucket->lock); // null once served or unlinked
    SvWaiter *prev GUARDED_BY(bucket->lock);
    SvWaiter *next GUARDED_BY(bucket->lock);
    // Taker: the element handed over. Giver: its private copy of the value,
    // the list's once appended.
    Tcl_Obj *value GUARDED_BY(bucket->lock);
    std::atomic<int> served;
    // Owner only.
    int timedOut;     // set by the wait's timer
    char *names;      // Tcl_Alloc copy "array\0key\0", for the exit handler
    SvWaiter *outer;  // the wait this thread began before, in a served handler
};

struct SvWaiterList {
    SvWaiter *head;
    SvWaiter *tail;
};

// The waiters of one list name; freed by the serving that finds it empty.
struct SvWaitQueue {
    SvBucket *bucket; // fixed
    char *arrayName;  // Tcl_Alloc, the key after its null
    const char *key;
    Tcl_HashEntry *entry GUARDED_BY(bucket->lock); // in bucket->waitQueues
    SvItem *item GUARDED_BY(bucket->lock); // the live element of the name, or null
    SvWaiterList takers GUARDED_BY(bucket->lock);
    SvWaiterList givers GUARDED_BY(bucket->lock);
    // Set while on bucket->changedQueues and while being served, so that a
    // change the serving itself makes does not queue it again.
    bool changed GUARDED_BY(bucket->lock);
    SvWaitQueue *nextChanged GUARDED_BY(bucket->lock);
};

namespace {

// Per thread: its waits, innermost first, and whether the exit handler that
// leaves them is registered.
struct SvWaitThreadState {
    SvWaiter *waits;
    int exitHandlerSet;
};

Tcl_ThreadDataKey svWaitKey;

SvWaitThreadState *
Sv_WaitState()
{
    return static_cast<SvWaitThreadState *>(
        Tcl_GetThreadData(&svWaitKey, sizeof(SvWaitThreadState)));
}

inline void
Sv_HoldsBucketOf(SvWaiter *waiter) ASSERT_CAPABILITY(waiter->bucket->lock)
{
    waiter->bucket->lock.AssertHeld();
}

inline void
Sv_HoldsQueue(SvWaitQueue *queue) ASSERT_CAPABILITY(queue->bucket->lock)
{
    queue->bucket->lock.AssertHeld();
}

// A Tcl_Alloc copy "array\0key\0".
char *
Sv_CopyNames(const char *arrayName, const char *key)
{
    size_t arrayLength = std::strlen(arrayName);
    size_t keyLength = std::strlen(key);
    char *names = Thr_Alloc(static_cast<size_t>(arrayLength) + keyLength + 2);
    std::memcpy(names, arrayName, arrayLength + 1);
    std::memcpy(names + arrayLength + 1, key, keyLength + 1);
    return names;
}

const char *
Sv_KeyOf(const char *names)
{
    return names + std::strlen(names) + 1;
}

// The key of the name in bucket->waitQueues: the array name's length, a
// colon, the array name and the key, in dstring (initialised here).
void
Sv_QueueKey(Tcl_DString *dstring, const char *arrayName, const char *key)
{
    char length[24];
    std::snprintf(length, sizeof length, "%zu:", std::strlen(arrayName));
    Tcl_DStringInit(dstring);
    Tcl_DStringAppend(dstring, length, -1);
    Tcl_DStringAppend(dstring, arrayName, -1);
    Tcl_DStringAppend(dstring, key, -1);
}

SvWaitQueue *
Sv_FindQueue(SvBucket *bucket, const char *arrayName, const char *key) REQUIRES(bucket->lock)
{
    if (bucket->waitQueues.numEntries == 0) {
        return nullptr;
    }
    Tcl_DString name;
    Sv_QueueKey(&name, arrayName, key);
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&bucket->waitQueues, Tcl_DStringValue(&name));
    Tcl_DStringFree(&name);
    return entry != nullptr ? static_cast<SvWaitQueue *>(Tcl_GetHashValue(entry)) : nullptr;
}

// A new queue for a name no thread waits for yet, tied to the element of
// that name when it is in memory (the caller has just looked it up, which
// loads a key from a bound store).
SvWaitQueue *
Sv_MakeQueue(SvBucket *bucket, const char *arrayName, const char *key) REQUIRES(bucket->lock)
{
    auto *queue = reinterpret_cast<SvWaitQueue *>(Tcl_Alloc(sizeof(SvWaitQueue)));
    queue->bucket = bucket;
    Sv_HoldsQueue(queue); // the bucket just assigned
    queue->arrayName = Sv_CopyNames(arrayName, key);
    queue->key = Sv_KeyOf(queue->arrayName);
    queue->takers = {nullptr, nullptr};
    queue->givers = {nullptr, nullptr};
    queue->changed = false;
    queue->nextChanged = nullptr;
    Tcl_DString name;
    Sv_QueueKey(&name, arrayName, key);
    int isNew = 0;
    queue->entry = Tcl_CreateHashEntry(&bucket->waitQueues, Tcl_DStringValue(&name), &isNew);
    Tcl_DStringFree(&name);
    Tcl_SetHashValue(queue->entry, queue);
    queue->item = nullptr;
    SvArray *array = Sv_LookupArray(bucket, arrayName, 0);
    if (array != nullptr) {
        Sv_HoldsArray(array); // found in the bucket held
        SvItem *item = Sv_FindItem(array, key, SV_IN_MEMORY);
        if (item != nullptr) {
            Sv_HoldsItem(item); // an element of the array, in its bucket
            item->waitQueue = queue;
            queue->item = item;
        }
    }
    return queue;
}

// Puts queue on its bucket's list of changed queues, once.
void
Sv_MarkQueue(SvWaitQueue *queue) REQUIRES(queue->bucket->lock)
{
    if (!queue->changed) {
        queue->changed = true;
        queue->nextChanged = queue->bucket->changedQueues;
        queue->bucket->changedQueues = queue;
    }
}

// Frees a queue no thread waits in, which is on no list of changed queues.
void
Sv_FreeQueue(SvWaitQueue *queue) REQUIRES(queue->bucket->lock)
{
    if (queue->item != nullptr) {
        Sv_HoldsItem(queue->item); // the element of the queue's name, in its bucket
        queue->item->waitQueue = nullptr;
    }
    Tcl_DeleteHashEntry(queue->entry);
    Tcl_Free(queue->arrayName);
    Tcl_Free(reinterpret_cast<char *>(queue));
}

SvWaiterList *
Sv_ListOf(SvWaitQueue *queue, SvWaitKind kind) REQUIRES(queue->bucket->lock)
{
    return kind == SvWaitKind::TAKE ? &queue->takers : &queue->givers;
}

void
Sv_LinkWaiter(SvWaitQueue *queue, SvWaiter *waiter) REQUIRES(queue->bucket->lock)
{
    waiter->bucket->lock.AssertHeld(); // the queue's bucket
    SvWaiterList *list = Sv_ListOf(queue, waiter->kind);
    waiter->queue = queue;
    waiter->prev = list->tail;
    waiter->next = nullptr;
    if (list->tail != nullptr) {
        Sv_HoldsBucketOf(list->tail);
        list->tail->next = waiter;
    } else {
        list->head = waiter;
    }
    list->tail = waiter;
}

// Takes a waiter out of its queue; an emptied queue stays until a serving
// finds it empty.
void
Sv_UnlinkWaiter(SvWaiter *waiter) REQUIRES(waiter->bucket->lock)
{
    SvWaitQueue *queue = waiter->queue;
    Sv_HoldsQueue(queue); // the waiter's queue, in its bucket
    SvWaiterList *list = Sv_ListOf(queue, waiter->kind);
    if (waiter->prev != nullptr) {
        Sv_HoldsBucketOf(waiter->prev);
        waiter->prev->next = waiter->next;
    } else {
        list->head = waiter->next;
    }
    if (waiter->next != nullptr) {
        Sv_HoldsBucketOf(waiter->next);
        waiter->next->prev = waiter->prev;
    } else {
        list->tail = waiter->prev;
    }
    waiter->prev = waiter->next = nullptr;
    waiter->queue = nullptr;
}

// Unlinks a satisfied waiter, sets its flag and wakes its thread.
void
Sv_Wake(SvWaiter *waiter) REQUIRES(waiter->bucket->lock)
{
    Sv_UnlinkWaiter(waiter);
    Tcl_ThreadId thread = waiter->thread;
    waiter->served.store(1, std::memory_order_release);
    Thr_WakeThread(thread);
}

// Serves the waiters of one list, takers and givers alike, until neither
// the list's elements nor its room satisfy the first of them. Takings make
// room and givings bring elements, so it goes round until nothing changes.
void
Sv_ServeQueue(SvWaitQueue *queue) REQUIRES(queue->bucket->lock)
{
    for (;;) {
        bool served = false;
        SvItem *item = queue->item;
        SvArray *array = nullptr;
        if (item == nullptr) {
            // Looked up by name: a bound store may have the key (loading it
            // ties the element to this queue).
            array = Sv_LookupArray(queue->bucket, queue->arrayName, 0);
            if (array != nullptr) {
                Sv_HoldsArray(array); // found in the bucket held
                item = Sv_FindItem(array, queue->key, 0);
            }
        }
        if (item != nullptr) {
            Sv_HoldsItem(item); // an element of the array, in its bucket
            while (queue->takers.head != nullptr) {
                Tcl_Obj *element = nullptr;
                if (Sv_TakeHead(nullptr, item, &element) != TCL_OK || element == nullptr) {
                    break;
                }
                SvWaiter *taker = queue->takers.head;
                Sv_HoldsBucketOf(taker);
                taker->value = element;
                Sv_Wake(taker);
                served = true;
            }
        }
        while (queue->givers.head != nullptr) {
            SvWaiter *giver = queue->givers.head;
            Sv_HoldsBucketOf(giver);
            if (item == nullptr) {
                // The list is gone: made again as tsv::lappend would (a
                // bound store may have the key, so look again after).
                array = Sv_LookupArray(queue->bucket, queue->arrayName, SV_MAKE_ARRAY);
                Sv_HoldsArray(array); // made in the bucket held
                item = Sv_FindItem(array, queue->key, SV_MAKE_ITEM);
            }
            Sv_HoldsItem(item);
            Tcl_Size length = 0;
            if (Sv_ListLength(nullptr, item, &length) != TCL_OK || length >= giver->limit) {
                break;
            }
            Sv_ListInsert(nullptr, item, length, giver->value);
            Tcl_DecrRefCount(giver->value);
            giver->value = nullptr;
            Sv_Wake(giver);
            served = true;
        }
        if (!served) {
            return;
        }
        // A store that refuses the write has no one to tell; the list in
        // memory is the one every command sees.
        Sv_HoldsItem(item);
        Sv_WriteThrough(nullptr, item, SV_CHANGED);
    }
}

// Puts element (whose reference the list takes over) back at the head of
// the list named, creating array and key. A value that is no longer a list
// cannot take it; it is dropped then.
void
Sv_PutBackHead(SvBucket *bucket, const char *arrayName, const char *key, Tcl_Obj *element)
    REQUIRES(bucket->lock)
{
    SvArray *array = Sv_LookupArray(bucket, arrayName, SV_MAKE_ARRAY);
    Sv_HoldsArray(array); // made in the bucket held
    SvItem *item = Sv_FindItem(array, key, SV_MAKE_ITEM);
    Sv_HoldsItem(item);
    if (Sv_ListInsert(nullptr, item, 0, element) == TCL_OK) {
        Sv_WriteThrough(nullptr, item, SV_CHANGED);
    }
    Tcl_DecrRefCount(element);
}

// A bucket hold that serves the bucket's waiters before it lets go, as the
// accesses do: for the waits below, which change lists outside an access.
class SCOPED_CAPABILITY SvServingGuard {
  public:
    explicit SvServingGuard(SvBucket *bucket) ACQUIRE(bucket->lock) : bucket_(bucket)
    {
        bucket_->lock.Lock();
    }
    // A command's first hold: a wait for a bucket that a tsv::lock script
    // holds may end (SvBucketLock::LockFor); then ok() is false, the error
    // is in interp and nothing is held.
    SvServingGuard(SvBucket *bucket, Tcl_Interp *interp, const char *arrayName)
        ACQUIRE(bucket->lock) NO_THREAD_SAFETY_ANALYSIS : bucket_(bucket)
    {
        if (bucket_->lock.LockFor(interp, arrayName) != TCL_OK) {
            bucket_ = nullptr;
        }
    }
    ~SvServingGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS
    {
        if (bucket_ != nullptr) {
            Sv_ServeWaiters(bucket_);
            bucket_->lock.Unlock();
        }
    }
    bool ok() const { return bucket_ != nullptr; }
    SvServingGuard(const SvServingGuard &) = delete;
    SvServingGuard &operator=(const SvServingGuard &) = delete;

  private:
    SvBucket *bucket_;
};

// Leaves a wait that did not end by being served, or that was served but
// must not keep what it was handed: unlinks it, or puts a handed element
// back. Frees the giver's copy and the names. Caller holds the bucket.
void
Sv_LeaveWait(SvWaiter *waiter, bool keep) REQUIRES(waiter->bucket->lock)
{
    if (!waiter->served.load(std::memory_order_acquire)) {
        // Marked, so that the release frees the queue if it is now empty.
        Sv_HoldsQueue(waiter->queue); // the waiter's queue, in its bucket
        Sv_MarkQueue(waiter->queue);
        Sv_UnlinkWaiter(waiter);
        if (waiter->value != nullptr) {
            Tcl_DecrRefCount(waiter->value);
            waiter->value = nullptr;
        }
    } else if (!keep && waiter->kind == SvWaitKind::TAKE) {
        Sv_PutBackHead(waiter->bucket, waiter->names, Sv_KeyOf(waiter->names), waiter->value);
        waiter->value = nullptr;
    }
    Tcl_Free(waiter->names);
    waiter->names = nullptr;
}

// Thread exit handler: a thread that ends at once in the middle of waits (a
// host thread whose served script called thread::exit) leaves them on the
// stack it abandons. They leave their queues here, and an element handed to
// one goes back to its list.
void
Sv_AbandonWaits(ClientData clientData)
{
    auto *state = static_cast<SvWaitThreadState *>(clientData);
    for (SvWaiter *waiter = state->waits; waiter != nullptr; waiter = waiter->outer) {
        SvServingGuard guard(waiter->bucket);
        Sv_LeaveWait(waiter, false);
    }
    state->waits = nullptr;
}

void
Sv_WaitTimedOut(ClientData clientData)
{
    static_cast<SvWaiter *>(clientData)->timedOut = 1;
}

// Whether the wait must end without what it waits for; leaves the
// cancellation's message in interp.
bool
Sv_WaitInterrupted(Tcl_Interp *interp, int *codePtr)
{
    if (Thr_Exiting()) {
        *codePtr = Thr_Unwound(interp);
        return true;
    }
    if (Tcl_InterpDeleted(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("attempt to call eval in deleted interpreter", -1));
        Tcl_SetErrorCode(interp, "TCL", "IDELETE", nullptr);
        *codePtr = TCL_ERROR;
        return true;
    }
    if (Tcl_Canceled(interp, TCL_LEAVE_ERR_MSG) != TCL_OK) {
        *codePtr = TCL_ERROR;
        return true;
    }
    return false;
}

// Tries once, under the bucket: a taker takes the head, a giver appends
// when there is room. TCL_ERROR when the value is no list.
int
Sv_TryNow(Tcl_Interp *interp, SvBucket *bucket, SvWaiter *waiter, const char *arrayName,
          const char *key, Tcl_Obj *value, int *doneLocal, Tcl_Obj **elementPtr)
    REQUIRES(bucket->lock)
{
    bool give = waiter->kind == SvWaitKind::GIVE;
    SvArray *array = Sv_LookupArray(bucket, arrayName, give ? SV_MAKE_ARRAY : 0);
    if (array == nullptr) {
        return TCL_OK;
    }
    Sv_HoldsArray(array); // found in the bucket held
    SvItem *item = Sv_FindItem(array, key, give ? SV_MAKE_ITEM : 0);
    if (item == nullptr) {
        return TCL_OK;
    }
    Sv_HoldsItem(item);
    if (give) {
        if (Sv_AppendBelow(interp, item, value, waiter->limit, doneLocal) != TCL_OK) {
            return TCL_ERROR;
        }
        if (*doneLocal) {
            return Sv_WriteThrough(interp, item, SV_CHANGED);
        }
        return TCL_OK;
    }
    if (Sv_TakeHead(interp, item, elementPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    if (*elementPtr != nullptr) {
        *doneLocal = 1;
        Sv_WriteThrough(nullptr, item, SV_CHANGED);
    }
    return TCL_OK;
}

// The wait of both commands: see Sv_WaitTake.
int
Sv_WaitFor(Tcl_Interp *interp, SvWaitKind kind, const char *arrayName, const char *key,
           Tcl_Obj *value, int limit, int timeout, int *donePtr, Tcl_Obj **elementPtr)
{
    SvBucket *bucket = Sv_Bucket(Sv_HashArrayName(arrayName));
    // Asked before this thread takes the bucket itself: held already means
    // held by tsv::lock (or a trace inside a command), so no other thread
    // could change the list while this one waits.
    bool heldHere = bucket->lock.IsHeldBy(Tcl_GetCurrentThread());
    SvWaitThreadState *state = Sv_WaitState();
    if (!state->exitHandlerSet) {
        state->exitHandlerSet = 1;
        Tcl_CreateThreadExitHandler(Sv_AbandonWaits, state);
        // Servers lock this thread's event queue to wake it: made here,
        // before the first waiter is linked under a bucket, that creation is
        // ordered before any server's lock.
        Thr_PrepareEventQueue();
    }

    SvWaiter waiter;
    waiter.kind = kind;
    waiter.thread = Tcl_GetCurrentThread();
    waiter.bucket = bucket;
    waiter.limit = limit;
    waiter.served.store(0, std::memory_order_relaxed);
    waiter.timedOut = 0;
    waiter.names = nullptr;
    waiter.outer = nullptr;
    {
        SvServingGuard guard(bucket, interp, arrayName);
        if (!guard.ok()) {
            return TCL_ERROR;
        }
        Sv_HoldsBucketOf(&waiter);
        waiter.queue = nullptr;
        waiter.prev = waiter.next = nullptr;
        waiter.value = nullptr;
        if (!Sv_HasWaiters(bucket, arrayName, key, kind)) {
            if (Sv_TryNow(interp, bucket, &waiter, arrayName, key, value, donePtr, elementPtr) !=
                    TCL_OK ||
                *donePtr) {
                return *donePtr ? TCL_OK : TCL_ERROR;
            }
        }
        if (timeout == 0) {
            return TCL_OK;
        }
        if (heldHere) {
            Tcl_AppendResult(interp, "can't wait for ", arrayName, "(", key,
                             "): this thread holds the lock of its array", nullptr);
            return TCL_ERROR;
        }
        if (kind == SvWaitKind::GIVE) {
            waiter.value = Sv_CopyObj(value);
            Tcl_IncrRefCount(waiter.value);
        }
        waiter.names = Sv_CopyNames(arrayName, key);
        SvWaitQueue *queue = Sv_FindQueue(bucket, arrayName, key);
        if (queue == nullptr) {
            queue = Sv_MakeQueue(bucket, arrayName, key);
        }
        Sv_HoldsQueue(queue);
        Sv_LinkWaiter(queue, &waiter);
        waiter.outer = state->waits;
        state->waits = &waiter;
    }

    // Woken by a server (Sv_Wake), the timer, a cancellation (Tcl's async
    // handler alerts the thread) or any event of the thread's own, which
    // the loop serves meanwhile: sends, timers, channel handlers, nested
    // waits with records of their own.
    Tcl_TimerToken timer =
        timeout > 0 ? Tcl_CreateTimerHandler(timeout, Sv_WaitTimedOut, &waiter) : nullptr;
    Tcl_Preserve(interp);
    // Shown by thread::info; a cancel reaches this wait through Tcl's
    // asynchronous handler, which alerts the thread.
    Tcl_DString words;
    Tcl_DStringInit(&words);
    Tcl_DStringAppendElement(&words, kind == SvWaitKind::TAKE ? "bpop" : "bpush");
    Tcl_DStringAppendElement(&words, arrayName);
    Tcl_DStringAppendElement(&words, key);
    Thr_WaitRecord *record = Thr_OwnWaitRecord();
    Thr_WaitFrame frame;
    Thr_WaitBegin(record, &frame, Tcl_DStringValue(&words), nullptr, nullptr);
    Tcl_DStringFree(&words);
    int code = TCL_OK;
    bool interrupted = false;
    while (!waiter.served.load(std::memory_order_acquire) && !waiter.timedOut) {
        if (Sv_WaitInterrupted(interp, &code)) {
            interrupted = true;
            break;
        }
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
    }
    Thr_WaitEnd(record, &frame);
    if (timer != nullptr) {
        Tcl_DeleteTimerHandler(timer);
    }
    state->waits = waiter.outer;
    {
        SvServingGuard guard(bucket);
        Sv_HoldsBucketOf(&waiter);
        // Served as the wait ended: a taker that must stop puts the element
        // back; a value given stays given.
        if (waiter.served.load(std::memory_order_acquire) && !interrupted) {
            *donePtr = 1;
            if (kind == SvWaitKind::TAKE) {
                *elementPtr = waiter.value;
                waiter.value = nullptr;
            }
        }
        Sv_LeaveWait(&waiter, !interrupted);
    }
    Tcl_Release(interp);
    return code;
}

} // namespace

bool
Sv_HasWaiters(SvBucket *bucket, const char *arrayName, const char *key, SvWaitKind kind)
{
    SvWaitQueue *queue = Sv_FindQueue(bucket, arrayName, key);
    if (queue == nullptr) {
        return false;
    }
    Sv_HoldsQueue(queue);
    return Sv_ListOf(queue, kind)->head != nullptr;
}

void
Sv_ServeWaiters(SvBucket *bucket)
{
    if (bucket->changedQueues == nullptr || !bucket->lock.HeldOnce()) {
        return;
    }
    // Serving one list changes no other, but a queue is taken off the list
    // before it is served all the same, so the list stays sound whatever
    // the serving marks.
    while (bucket->changedQueues != nullptr) {
        SvWaitQueue *queue = bucket->changedQueues;
        Sv_HoldsQueue(queue); // a queue of this bucket
        bucket->changedQueues = queue->nextChanged;
        queue->nextChanged = nullptr;
        Sv_ServeQueue(queue);
        queue->changed = false;
        if (queue->takers.head == nullptr && queue->givers.head == nullptr) {
            Sv_FreeQueue(queue);
        }
    }
}

void
Sv_MarkChanged(SvItem *item)
{
    Sv_HoldsQueue(item->waitQueue); // the queue of an element, in its bucket
    Sv_MarkQueue(item->waitQueue);
}

void
Sv_ItemNamed(SvItem *item)
{
    if (item->bucket->waitQueues.numEntries == 0) {
        return;
    }
    SvArray *array = item->array;
    Sv_HoldsArray(array); // an element's array shares its bucket
    SvWaitQueue *queue = Sv_FindQueue(item->bucket, Sv_ArrayName(array), Sv_ItemKey(item));
    if (queue != nullptr) {
        Sv_HoldsQueue(queue);
        item->waitQueue = queue;
        queue->item = item;
        Sv_MarkQueue(queue);
    }
}

void
Sv_ItemUnnamed(SvItem *item)
{
    SvWaitQueue *queue = item->waitQueue;
    if (queue != nullptr) {
        Sv_HoldsQueue(queue); // the queue of an element, in its bucket
        Sv_MarkQueue(queue);
        queue->item = nullptr;
        item->waitQueue = nullptr;
    }
}

int
Sv_TakeHead(Tcl_Interp *interp, SvItem *item, Tcl_Obj **elementPtr)
{
    *elementPtr = nullptr;
    Tcl_Size length = 0;
    if (Sv_ListLength(interp, item, &length) != TCL_OK) {
        return TCL_ERROR;
    }
    return length > 0 ? Sv_ListTake(interp, item, 0, elementPtr) : TCL_OK;
}

int
Sv_AppendBelow(Tcl_Interp *interp, SvItem *item, Tcl_Obj *value, int limit, int *donePtr)
{
    *donePtr = 0;
    Tcl_Size length = 0;
    if (Sv_ListLength(interp, item, &length) != TCL_OK) {
        return TCL_ERROR;
    }
    if (length < limit) {
        Sv_ListInsert(nullptr, item, length, Sv_CopyObj(value));
        *donePtr = 1;
    }
    return TCL_OK;
}

int
Sv_WaitTake(Tcl_Interp *interp, const char *arrayName, const char *key, int timeout,
            Tcl_Obj **elementPtr)
{
    *elementPtr = nullptr;
    int done = 0;
    return Sv_WaitFor(interp, SvWaitKind::TAKE, arrayName, key, nullptr, 0, timeout, &done,
                      elementPtr);
}

int
Sv_WaitGive(Tcl_Interp *interp, const char *arrayName, const char *key, Tcl_Obj *value, int limit,
            int timeout, int *donePtr)
{
    *donePtr = 0;
    Tcl_Obj *none = nullptr;
    return Sv_WaitFor(interp, SvWaitKind::GIVE, arrayName, key, value, limit, timeout, donePtr,
                      &none);
}

void
Sv_ReturnHead(const char *arrayName, const char *key, Tcl_Obj *element)
{
    // A copy: the variable's failed setting may have let scripts of this
    // thread keep references to element.
    Tcl_Obj *copy = Sv_CopyObj(element);
    Tcl_IncrRefCount(copy);
    SvBucket *bucket = Sv_Bucket(Sv_HashArrayName(arrayName));
    SvServingGuard guard(bucket);
    Sv_PutBackHead(bucket, arrayName, key, copy);
}
