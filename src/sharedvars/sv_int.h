// Private interface of the sharedvars subsystem, in its files' order from
// the bottom: the store records (buckets, arrays, elements), value copies,
// store handlers, the store, the waits for blocking lists, the scoped
// element and array access every tsv:: command goes through, and the
// commands with their table. Locks: each
// bucket's recursive lock guards its arrays and elements; it is the only
// store lock a command holds (tsv::names takes them one at a time). Under
// it, binding a store takes svBindMutex, then svRegistryMutex, which also
// guards additions to the command and copier registries.
#ifndef THREAD_SV_INT_H
#define THREAD_SV_INT_H

#include <tcl.h>

#include <atomic>

#include "common/common.h"
#include "common/lock.h"
#include "sync/sp_mutex.h"
#include "threadpkg.h"

constexpr int SV_BUCKET_COUNT = 31; // a prime, so similar names spread out
constexpr int SV_ITEM_CHUNK = 100;  // element records allocated at a time per bucket

// Flags of the accesses, Sv_LookupArray and Sv_FindItem.
constexpr int SV_MAKE_ARRAY = 1; // create the array when missing
constexpr int SV_MAKE_ITEM = 4;  // create the element, empty, when missing
// SvElementAccess only: check the command's own words before the lookup, so
// that they are checked on a miss too (a command that waits for a missing
// element goes on after the miss).
constexpr int SV_WORDS_FIRST = 8;
// Sv_FindItem only: look in memory alone, not in a bound store.
constexpr int SV_IN_MEMORY = 16;

// Modes of SvElementAccess::Release and Sv_WriteThrough.
constexpr int SV_FAILED = -1;   // the command failed; its message is in the result
constexpr int SV_UNCHANGED = 0; // the value was only read
constexpr int SV_CHANGED = 1;   // the value changed: write it to a bound store

// Element handle names ("::%p", or "::%p-N" for a reused record; see
// Sv_HandleName) are built in buffers of this size.
constexpr int SV_HANDLE_SIZE = 48;

struct SvItem;
struct SvWaitQueue;

// The client data of an element handle command, owned by the command: the
// element's record and the record's generation when the handle was made.
// A record is reused once its element is gone; the generation tells the
// element a handle was made for from every later one in the same record.
struct SvHandle {
    SvItem *item;
    unsigned long long generation;
};

// A bucket's lock: the slot of a recursive mutex, created on first lock and
// never finalized. Wrapped so that the thread-safety analysis knows which
// bucket guards which field.
struct CAPABILITY("mutex") SvBucketLock {
    Sp_RecMutex *slot = nullptr;

    void Lock() ACQUIRE() { Sp_RecMutexLock(&slot); }
    void Unlock() RELEASE() { Sp_RecMutexUnlock(&slot); }

    // The lock of a command, which names its array: as Lock, but while
    // another thread's tsv::lock script holds the bucket the wait shows as
    // "bucket <array>" in thread::info, ends on a cancel and is refused when
    // it would close a cycle of waits. TCL_OK with the lock held, else
    // TCL_ERROR with the error in interp and nothing held (sv_access.cpp).
    int LockFor(Tcl_Interp *interp, const char *arrayName) TRY_ACQUIRE(TCL_OK);

    // The holder runs a script with the bucket held (tsv::lock), or ends it.
    void HoldLong(bool on) REQUIRES(this) { Sp_RecMutexHoldLong(&slot, on ? 1 : 0); }
    // A holder that ends inside its tsv::lock scripts ends their long holds.
    void EndLongHolds() REQUIRES(this) { Sp_RecMutexHoldLong(&slot, -1); }

    // Whether thread holds this lock. Any thread may ask while another one
    // creates the mutex on its first lock, so the slot is read atomically,
    // pairing with the release that publishes it.
    bool IsHeldBy(Tcl_ThreadId thread) const
    {
        return Sp_MutexIsLockedBy(__atomic_load_n(&slot, __ATOMIC_ACQUIRE), thread) != 0;
    }

    // Whether the calling thread, which holds this lock, holds it once: a
    // release now lets the bucket go for good.
    bool HeldOnce() const { return Sp_RecMutexLevels(&slot) == 1; }

    // Tells the analysis that the calling thread holds this lock, and checks
    // it at run time in debug builds: for a lock held under another name
    // (see Sv_HoldsItem).
    void AssertHeld() ASSERT_CAPABILITY(this)
    {
#ifndef NDEBUG
        if (!IsHeldBy(Tcl_GetCurrentThread())) {
            Tcl_Panic("shared-variable bucket used without its lock");
        }
#endif
    }
};

// Holds a bucket lock for the rest of the scope.
class SCOPED_CAPABILITY SvBucketGuard {
  public:
    explicit SvBucketGuard(SvBucketLock *lock) ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
    ~SvBucketGuard() RELEASE() { lock_->Unlock(); }
    SvBucketGuard(const SvBucketGuard &) = delete;
    SvBucketGuard &operator=(const SvBucketGuard &) = delete;

  private:
    SvBucketLock *lock_;
};

// One of the 31 buckets. Zero-filled except for the three tables.
struct SvBucket {
    SvBucketLock lock;
    Tcl_HashTable arrays GUARDED_BY(lock);  // array name -> SvArray *
    Tcl_HashTable handles GUARDED_BY(lock); // SvItem * with a handle command -> nothing
    SvItem *freeItems GUARDED_BY(lock);     // free element records, most recently freed first
    // "length:array key" -> SvWaitQueue *: the lists of this bucket that
    // threads wait for (length is the array name's, so names cannot mix).
    Tcl_HashTable waitQueues GUARDED_BY(lock);
    // The queues whose list may have changed since they were last served,
    // linked through SvWaitQueue::nextChanged; null when none did.
    SvWaitQueue *changedQueues GUARDED_BY(lock);
};

// One shared array.
struct SvArray {
    SvBucket *bucket; // the bucket its name hashes to; fixed at creation
    Tcl_HashEntry *entry GUARDED_BY(bucket->lock);   // in bucket->arrays
    char *boundTo GUARDED_BY(bucket->lock);          // Tcl_Alloc copy of the bind text, or null
    SvStoreHandler *store GUARDED_BY(bucket->lock);  // private opened handler, or null
    Tcl_HashTable items GUARDED_BY(bucket->lock);    // key -> SvItem *
};

// One element. Records come from their bucket's free list and go back to it,
// never to the allocator, so a handle command may keep the address.
struct SvItem {
    SvBucket *bucket; // set when the record's block is allocated, never changed
    SvArray *array GUARDED_BY(bucket->lock);        // null while free
    Tcl_HashEntry *entry GUARDED_BY(bucket->lock);  // in array->items; null while free
    Tcl_HashEntry *handle GUARDED_BY(bucket->lock); // in bucket->handles, or null
    // The private copy (reference count 1), or null while tsv::pop takes it
    // over. A list from which tsv::lpop or tsv::bpop took head elements may
    // keep the first `dropped` slots as empty placeholders, so that taking
    // the head of a long queue costs no move of the rest: read the value only
    // through Sv_ItemValue or Sv_OwnValue, which drop them first, or through
    // the list functions below that skip them (Sv_ListLength and after).
    Tcl_Obj *stored GUARDED_BY(bucket->lock);
    Tcl_Size dropped GUARDED_BY(bucket->lock); // placeholders at the head of stored
    // Elements with a handle that this record held and lost: the handles
    // made for the present element carry this number, older ones a smaller.
    unsigned long long generation GUARDED_BY(bucket->lock);
    // A free record is on the free list; a live one may have threads waiting
    // for its name. Never both, so they share the slot. Both are guarded by
    // bucket->lock, which the analysis cannot name from inside the union.
    union {
        SvItem *nextFree;       // free-list link
        SvWaitQueue *waitQueue; // the waiters of its name, or null
    };
};

// Guards the command table, the copier registry and the store-handler
// registry (additions only; they are read without it). Defined here, not in
// one of the three files, so that none of them depends on another for it.
inline Thr_Mutex svRegistryMutex;

// ---- Copying values between threads (sv_copy.cpp) ----

// Tcl's shared empty string representation; learned once by Sv_InitBuiltinTypes.
extern const char *svEmptyStringRep;

// A type copier: gives dstPtr (fresh and empty) srcPtr's type and an internal
// representation that shares nothing with srcPtr (parts copied with
// Sv_CopyObj).
using SvCopyProc = void(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr);

// A new object (reference count 0) equal to objPtr and sharing no memory
// with it. May give objPtr a string representation, nothing else.
Tcl_Obj *Sv_CopyObj(Tcl_Obj *objPtr);

// The last step of Sv_CopyObj, for copiers that make nested copies of their
// own: gives dstPtr, which has no text or the shared empty one, a private
// copy of srcPtr's text. A missing or empty text leaves dstPtr as it is.
void Sv_CopyStringRep(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr);

// Registers a copier for objects of typePtr; the latest registration wins.
void Sv_AddObjTypeCopier(const Tcl_ObjType *typePtr, SvCopyProc *copyProc);

// Looks up the built-in types Sv_CopyObj duplicates itself.
void Sv_InitBuiltinTypes();

// ---- Store handlers (sv_handlers.cpp) ----
//
// The only calls into a store handler. These know no bucket, array or
// element; the store below and tsv::array bind are their callers.

// A newly allocated private copy of the handler for handle text "type:address",
// opened, or null (no such handler, the store refused, or the text is bound).
// The text counts as bound from here until Sv_CloseStore.
SvStoreHandler *Sv_OpenStore(const char *handle);

// Closes store, opened for handle text handle: 0, and the private copy is
// freed and the text free to bind again; or 1 when the store refused.
int Sv_CloseStore(SvStoreHandler *store, const char *handle);

// A new object holding the store's value of key, or null when it has none.
Tcl_Obj *Sv_StoreLoad(SvStoreHandler *store, const char *key);

// Writes value's text under key: 0, or 1 when the store refused.
int Sv_StoreSave(SvStoreHandler *store, const char *key, Tcl_Obj *value);

// Removes key: 0, or 1 when the store refused.
int Sv_StoreRemove(SvStoreHandler *store, const char *key);

// Calls visit(context, key) for every key the store holds, in its order; the
// key is valid only during the call. Does nothing for a store that cannot
// walk its keys.
using SvKeyVisitor = void(void *context, const char *key);
void Sv_StoreWalk(SvStoreHandler *store, SvKeyVisitor *visit, void *context);

// The store's text for its last failure ("" when it has none).
const char *Sv_StoreErrorText(SvStoreHandler *store);

// ---- The store (sv_store.cpp) ----

// Creates the bucket table once per process; later calls return at once.
void Sv_InitStore();

// Bucket index, 0 to SV_BUCKET_COUNT-1, of an array name.
int Sv_HashArrayName(const char *name);

// Bucket number index (0 to 30); the table must exist.
SvBucket *Sv_Bucket(int index);

// The array called name in bucket (the bucket of the name), created when
// flags has SV_MAKE_ARRAY; null otherwise.
SvArray *Sv_LookupArray(SvBucket *bucket, const char *name, int flags) REQUIRES(bucket->lock);

// The element key of array, or null. A bound array loads a key its store
// holds even without SV_MAKE_ITEM (unless SV_IN_MEMORY). A record made here
// joins the waiters of its name (Sv_ItemNamed).
SvItem *Sv_FindItem(SvArray *array, const char *key, int flags) REQUIRES(array->bucket->lock);

// Tells the thread-safety analysis that the caller holds item's bucket,
// which it cannot derive from a lock held under another name (the bucket of
// the array the element was found in); a run-time check in debug builds.
inline void
Sv_HoldsItem(SvItem *item) ASSERT_CAPABILITY(item->bucket->lock)
{
    item->bucket->lock.AssertHeld();
}

// The same for an array (the array of an element, or one found in a bucket).
inline void
Sv_HoldsArray(SvArray *array) ASSERT_CAPABILITY(array->bucket->lock)
{
    array->bucket->lock.AssertHeld();
}

// Mode SV_FAILED gives TCL_ERROR, SV_UNCHANGED TCL_OK; SV_CHANGED writes the
// value to a bound store (its error text becomes the result on failure).
int Sv_WriteThrough(Tcl_Interp *interp, SvItem *item, int mode) REQUIRES(item->bucket->lock);

// The key of a live element.
const char *Sv_ItemKey(SvItem *item) REQUIRES(item->bucket->lock);

// Deletes a live element (removing its key from a bound store first) and
// recycles its record. 0, or 1 when the store refused (element unchanged).
int Sv_DeleteItem(SvItem *item) REQUIRES(item->bucket->lock);

// Deletes the element key of array, as Sv_DeleteItem: 0, 1 when the store
// refused, or -1 when the array has no such key.
int Sv_DeleteKey(SvArray *array, const char *key) REQUIRES(array->bucket->lock);

// Results of Sv_RenameItem.
enum class SvRename { DONE, KEY_EXISTS, REFUSED };

// Gives a live element the key newKey, keeping its record, value and handle:
// KEY_EXISTS when the array has that key already, REFUSED when a bound
// store refused to remove the old key; the element is unchanged then. The
// caller writes the value under the new key (Sv_WriteThrough).
SvRename Sv_RenameItem(SvItem *item, const char *newKey) REQUIRES(item->bucket->lock);

// Gives item a handle entry, so handle commands may name it, and returns
// the client data of a new handle command for it (Tcl_Alloc'd; the
// command's delete procedure frees it).
SvHandle *Sv_AddHandle(SvItem *item) REQUIRES(item->bucket->lock);

// Whether the handle reaches the element it was made for: that element is
// live, and its record holds no later element.
bool Sv_HandleIsLive(const SvHandle *handle) REQUIRES(handle->item->bucket->lock);

// Deletes every element of array: 0, or 1 at the first refused removal.
int Sv_FlushArray(SvArray *array) REQUIRES(array->bucket->lock);

// Deletes array with its elements and closes its store: 0, or 1 when the
// store refused (the array then remains). The bucket stays held.
int Sv_DeleteArray(SvArray *array) REQUIRES(array->bucket->lock);

// Binds array to the opened store of handle text text: writes every element
// to it, then loads the keys the store holds that are not in memory. A
// refused write leaves its message and TCL_ERROR; the array stays bound.
int Sv_BindArray(Tcl_Interp *interp, SvArray *array, SvStoreHandler *store, const char *text)
    REQUIRES(array->bucket->lock);

// Closes array's store, if it is bound, and frees the private handler: 0, or
// 1 when the store refused (the array then stays bound). Sv_DeleteArray and
// tsv::array unbind end every binding through it, so the handle text can be
// bound again.
int Sv_UnbindArray(SvArray *array) REQUIRES(array->bucket->lock);

// Sets the result to the last error text of array's store.
void Sv_SetStoreError(Tcl_Interp *interp, SvArray *array) REQUIRES(array->bucket->lock);

// The same for the array of a live element.
void Sv_SetItemStoreError(Tcl_Interp *interp, SvItem *item) REQUIRES(item->bucket->lock);

// Replaces the stored value of item with value (a fresh private copy, as
// made by Sv_CopyObj), which the element then owns.
void Sv_SetItemValue(SvItem *item, Tcl_Obj *value) REQUIRES(item->bucket->lock);

// The value every command sees: the stored value with the placeholders
// left by head takings dropped (one move of the rest, so a list is compacted
// at most once per as many takings as elements it keeps).
Tcl_Obj *Sv_ItemValue(SvItem *item) REQUIRES(item->bucket->lock);

// The same, made safe to change in place: stored values are private to the
// store, but a shared one would make Tcl's list operations panic.
Tcl_Obj *Sv_OwnValue(SvItem *item) REQUIRES(item->bucket->lock);

// The functions that know of the placeholders, for the list commands that
// only look at or change part of a list, so that none of them costs a move
// of the whole list after a head was taken (tsv::llength, tsv::lindex,
// tsv::lrange, tsv::lsearch, tsv::lpop, tsv::lpush, tsv::linsert,
// tsv::lreplace, the blocking commands and their waiters): each sees the
// list Sv_ItemValue would give and fails as Tcl's list functions do on it
// (message unless interp is null) when the value is not a list. Each keeps
// the placeholders fewer than the elements behind them.
//
// The number of elements in *lengthPtr.
int Sv_ListLength(Tcl_Interp *interp, SvItem *item, Tcl_Size *lengthPtr)
    REQUIRES(item->bucket->lock);

// The elements, placeholders skipped: *lengthPtr of them from *elemsPtr on,
// valid until the list changes. For reading only.
int Sv_ListElements(Tcl_Interp *interp, SvItem *item, Tcl_Size *lengthPtr, Tcl_Obj ***elemsPtr)
    REQUIRES(item->bucket->lock);

// Takes element index (0 ... length - 1) out of the list into *elementPtr
// (one reference, the caller's). Taking the head leaves a placeholder while
// the placeholders are fewer than the elements kept: amortised constant time.
int Sv_ListTake(Tcl_Interp *interp, SvItem *item, Tcl_Size index, Tcl_Obj **elementPtr)
    REQUIRES(item->bucket->lock);

// Replaces count elements from element first on by the objc elements of
// objv (the list takes references of its own), first and count clamped to
// the list as Tcl_ListObjReplace clamps them. Elements put before the head
// fill the slots of placeholders when there are enough.
int Sv_ListReplace(Tcl_Interp *interp, SvItem *item, Tcl_Size first, Tcl_Size count,
                   Tcl_Size objc, Tcl_Obj *const objv[]) REQUIRES(item->bucket->lock);

// Inserts element (the list takes a reference of its own) before element
// index (0 ... length).
int Sv_ListInsert(Tcl_Interp *interp, SvItem *item, Tcl_Size index, Tcl_Obj *element)
    REQUIRES(item->bucket->lock);

// The name of a live array.
const char *Sv_ArrayName(SvArray *array) REQUIRES(array->bucket->lock);

// Appends "no key array(key)" to the result.
void Sv_AppendNoKey(Tcl_Interp *interp, const char *arrayName, const char *key);

// Appends "\"name\" is not a thread shared array" to the result.
void Sv_AppendNoArray(Tcl_Interp *interp, const char *name);

// ---- Waiting for a shared list (sv_wait.cpp) ----
//
// Threads blocked in tsv::bpop and tsv::bpush wait in queues kept per list
// name (array and key) in the list's bucket, in the order they began to
// wait. Whenever a command lets a bucket with waiters go, the waiters that
// the lists now satisfy are served under the bucket: a taker is handed the
// head element, a giver's value is appended, and only then is its thread
// woken. So no thread wakes for nothing and a change made between a check
// and a wait is never missed: both happen under the same bucket hold.
// Waiters wait on the name, not the element record: unsetting the list
// keeps takers waiting for a new list of that name, and gives givers room.
//
// Only lists that changed are served. A queue is found by its name in the
// bucket's table, and the live element of that name points to it; whatever
// may change the element marks its queue (Sv_NoteChange: every element
// access, and the store's steps that set, take, insert, create, load,
// rename or delete), and the bucket's release serves the marked queues
// alone. An element nobody waits for costs one null test, a bucket whose
// lists did not change one more.

enum class SvWaitKind { TAKE, GIVE };

// Marks the queue of item, which has one (item->waitQueue), as changed.
void Sv_MarkChanged(SvItem *item) REQUIRES(item->bucket->lock);

// Notes that item may have changed: its waiters, if any, are served when
// the bucket is let go.
inline void
Sv_NoteChange(SvItem *item) REQUIRES(item->bucket->lock)
{
    if (item->waitQueue != nullptr) {
        Sv_MarkChanged(item);
    }
}

// A live element that has just taken its name (made, loaded, renamed to it)
// joins the queue of that name, if threads wait for it, and marks it.
void Sv_ItemNamed(SvItem *item) REQUIRES(item->bucket->lock);

// An element that is about to lose its name (deleted, renamed) leaves its
// queue, marking it: givers may have room now.
void Sv_ItemUnnamed(SvItem *item) REQUIRES(item->bucket->lock);

// Whether threads of kind wait for the list arrayName(key) of bucket; a new
// command queues behind them instead of overtaking.
bool Sv_HasWaiters(SvBucket *bucket, const char *arrayName, const char *key, SvWaitKind kind)
    REQUIRES(bucket->lock);

// Serves every waiter of bucket that its list now satisfies, in waiting
// order, looking only at the queues marked as changed. Called by the
// accesses before they let a bucket go; one test when no list with waiters
// changed. Only the outermost hold serves: inside tsv::lock
// (or any longer hold) the lists change for nobody but the holder until it
// lets the bucket go.
void Sv_ServeWaiters(SvBucket *bucket) REQUIRES(bucket->lock);

// Takes the head element of item's list into *elementPtr (one reference,
// the caller's), or leaves it null when the list is empty. TCL_ERROR with
// Tcl's message (unless interp is null) when the value is not a list.
int Sv_TakeHead(Tcl_Interp *interp, SvItem *item, Tcl_Obj **elementPtr) REQUIRES(item->bucket->lock);

// Appends a copy of value to item's list when it has fewer than limit
// elements; *donePtr tells whether it did. TCL_ERROR as Sv_TakeHead.
int Sv_AppendBelow(Tcl_Interp *interp, SvItem *item, Tcl_Obj *value, int limit, int *donePtr)
    REQUIRES(item->bucket->lock);

// The waits of tsv::bpop and tsv::bpush, for a command that could not take
// or give at once: looks again under the bucket, then queues the calling
// thread and serves its event loop until it is served, timeout milliseconds
// pass (negative: no limit; 0: no wait), the thread exits, the interpreter
// is deleted or its evaluation cancelled. TCL_OK with *elementPtr (the
// caller's reference) or *donePtr set when served, left null or 0 on a
// time-out; TCL_ERROR with the message otherwise, nothing taken or given
// (a value given as the wait ended stays given). Called with no bucket held
// by the command; a wait while this thread holds the bucket (tsv::lock) is
// an error at once, since no other thread could change the list.
int Sv_WaitTake(Tcl_Interp *interp, const char *arrayName, const char *key, int timeout,
                Tcl_Obj **elementPtr);
int Sv_WaitGive(Tcl_Interp *interp, const char *arrayName, const char *key, Tcl_Obj *value,
                int limit, int timeout, int *donePtr);

// Puts a copy of element back at the head of arrayName(key), creating array
// and key, for a taker that could not keep it; serves the waiters.
void Sv_ReturnHead(const char *arrayName, const char *key, Tcl_Obj *element);

// ---- Scoped access to an element or an array (sv_access.cpp) ----
//
// Every command reaches the store through one of these two. The analysis
// does not look inside constructors and destructors, which is where a hold
// that depends on the lookup is taken and given back; outside them it checks
// every use against the hold the declaration states.

// The own words an element command takes after the element's address: at
// least min, at most max (-1: no limit), an even number when pairs is set.
// usage is the text of the "wrong # args" message; null: nothing to check.
struct SvWords {
    int min = 0;
    int max = -1;
    bool pairs = false;
    const char *usage = nullptr;
};

// An element command's hold on its element: finds the array and the element
// (by the words "array key", or through the handle given as client data),
// checks the count of the command's own words and holds the element's
// bucket until Release or the end of the scope. When ok() is false, nothing
// is held and the message is in the result. Use the element as
// access.item, so the analysis ties it to the hold.
class SCOPED_CAPABILITY SvElementAccess {
  public:
    // clientData: null when called by name, the element when called through
    // a handle. flags: SV_MAKE_ARRAY and SV_MAKE_ITEM create what is missing.
    SvElementAccess(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                    int flags, const SvWords &words = {}) ACQUIRE(item->bucket->lock);
    // Lets the bucket go if still held; nothing is written to a bound store.
    ~SvElementAccess() RELEASE();
    SvElementAccess(const SvElementAccess &) = delete;
    SvElementAccess &operator=(const SvElementAccess &) = delete;

    // The element is found and held.
    bool ok() const { return code_ == TCL_OK; }
    // Not found (array, key or handle); the message is in the result. False
    // for a usage error.
    bool Missing() const { return code_ == TCL_BREAK; }
    // Index of the first own word: 3 by name, 2 through a handle. Set also
    // when the lookup failed.
    int offset() const { return offset_; }
    // Count of the command's own words.
    int words() const { return objc_ - offset_; }

    // After a miss: clears the result and looks again, creating the array
    // and the element (a deleted handle stays missing). Returns ok().
    bool Create();

    // Sv_WriteThrough with mode, then lets the bucket go: the command's
    // completion code. For a command that sets a variable or makes a
    // command afterwards, which may run any script.
    int Release(int mode) RELEASE();

    SvItem *item = nullptr; // the element while held

  private:
    void Acquire(int flags);
    bool WordsFit(int offset);

    ClientData clientData_;
    Tcl_Interp *interp_;
    int objc_;
    Tcl_Obj *const *objv_;
    SvWords words_;
    int offset_ = 0;
    int code_ = TCL_ERROR;
    SvBucket *held_ = nullptr; // the bucket this access holds, or null
};

// A command's hold on the bucket of one array name, whether the array exists
// or not, for the whole scope: the array may be made, emptied or deleted
// meanwhile. Use the array as access.array.
class SCOPED_CAPABILITY SvArrayAccess {
  public:
    // Looks the array up; flags SV_MAKE_ARRAY creates it when missing. A
    // wait for the bucket that a cancel ended, or that would close a cycle,
    // leaves the error in interp and nothing held: ok() is false.
    SvArrayAccess(Tcl_Interp *interp, const char *name, int flags) ACQUIRE(array->bucket->lock);
    // The same for a caller without an interpreter: waits as a plain lock.
    SvArrayAccess(const char *name, int flags) ACQUIRE(array->bucket->lock);
    ~SvArrayAccess() RELEASE();
    SvArrayAccess(const SvArrayAccess &) = delete;
    SvArrayAccess &operator=(const SvArrayAccess &) = delete;

    // Creates the array when it is missing.
    void Create();

    bool ok() const { return bucket_ != nullptr; }
    // The bucket held (the command's tsv::lock script marks its long hold).
    SvBucket *bucket() const { return bucket_; }

    SvArray *array = nullptr; // null while the array does not exist

  private:
    const char *name_;
    SvBucket *bucket_;
};

// ---- The command table (sv_commands.cpp) ----

// Adds the row "tsv::shortName" to the process-wide command table.
void Sv_AddCommand(const char *shortName, Tcl_ObjCmdProc *objProc);

// Builders of the command table; each adds its rows once per process.
void Sv_AddBasicCommands();
void Sv_AddKeylistCommands(); // sv_keylist.cpp
void Sv_AddListCommands();    // sv_list.cpp

// Creates every row of the table as a command in interp.
void Sv_CreateCommands(Tcl_Interp *interp);

// Procedure of element handle commands; clientData is the SvHandle.
int Sv_HandleObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// The name of the handle commands of handle, in name (SV_HANDLE_SIZE bytes):
// "::" and the record's address, followed by "-" and the generation when
// that is not 0, so that no handle of a deleted element has the name of a
// later one, while every interpreter asking for one element gets one name.
void Sv_HandleName(const SvHandle *handle, char *name);

// Per-interpreter set-up of the shared-variable and keyed-list commands; run
// by Thread_Init for every interpreter (sv_setup.cpp).
int Sv_SetupInterp(Tcl_Interp *interp);

// ---- Arrays as a whole (sv_array.cpp) ----

// tsv::array.
int Sv_ArrayObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// ---- Shared lists (sv_list.cpp) ----

// Reads a list index: an integer, or end, end-N (and the prefixes e, en of
// end), where end stands for endValue. TCL_ERROR leaves the message (unless
// interp is null).
int Sv_GetListIndex(Tcl_Interp *interp, Tcl_Obj *indexObj, Tcl_Size endValue,
                    Tcl_Size *indexPtr);

// Stores a copy of valueObj into listObj at the nested position given by the
// index words (one word: a list of indices). listObj on success, null on
// failure with the message in the result; nothing is stored on failure.
Tcl_Obj *Sv_LsetPath(Tcl_Interp *interp, Tcl_Obj *listObj, Tcl_Size indexCount,
                     Tcl_Obj *const indexObjs[], Tcl_Obj *valueObj);

// The copier of list values: every element is copied with Sv_CopyObj.
void Sv_CopyListObj(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr);

#endif // THREAD_SV_INT_H
