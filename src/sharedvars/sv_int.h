// Private interface of the sharedvars subsystem: the store records (buckets,
// arrays, elements), the element life cycle every tsv:: command follows,
// deep copying of values between threads, and the process-wide command table.
// Locks: each bucket's recursive lock guards its arrays and elements; it is
// the only store lock a command holds (tsv::names takes them one at a time).
// svRegistryMutex guards additions to the command, copier and store-handler
// registries and is never held together with a bucket lock by this code.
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

// Flags of Sv_FindArray, Sv_FindItem and Sv_AcquireItem.
constexpr int SV_MAKE_ARRAY = 1; // create the array when missing
constexpr int SV_SILENT = 2;     // no message when the array is missing
constexpr int SV_MAKE_ITEM = 4;  // create the element, empty, when missing

// Modes of Sv_ReleaseItem and Sv_WriteThrough.
constexpr int SV_FAILED = -1;   // the command failed; its message is in the result
constexpr int SV_UNCHANGED = 0; // the value was only read
constexpr int SV_CHANGED = 1;   // the value changed: write it to a bound store

// Element handle names ("::%p") are built in buffers of this size.
constexpr int SV_HANDLE_SIZE = 40;

struct SvItem;

// A bucket's lock: the slot of a recursive mutex, created on first lock and
// never finalized. Wrapped so that the thread-safety analysis knows which
// bucket guards which field.
struct CAPABILITY("mutex") SvBucketLock {
    Sp_RecMutex *slot = nullptr;

    void Lock() ACQUIRE() { Sp_RecMutexLock(&slot); }
    void Unlock() RELEASE() { Sp_RecMutexUnlock(&slot); }

    // Whether thread holds this lock. Any thread may ask while another one
    // creates the mutex on its first lock, so the slot is read atomically,
    // pairing with the release that publishes it.
    bool IsHeldBy(Tcl_ThreadId thread) const
    {
        return Sp_MutexIsLockedBy(__atomic_load_n(&slot, __ATOMIC_ACQUIRE), thread) != 0;
    }

    // Tells the analysis that the calling thread holds this lock, and checks
    // it at run time in debug builds. Element commands call it (through
    // Sv_HoldsItem) after Sv_AcquireItem returned TCL_OK, since the analysis
    // cannot follow a lock taken inside a lookup.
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

// One of the 31 buckets. Zero-filled except for the two tables.
struct SvBucket {
    SvBucketLock lock;
    Tcl_HashTable arrays GUARDED_BY(lock);  // array name -> SvArray *
    Tcl_HashTable handles GUARDED_BY(lock); // SvItem * with a handle command -> nothing
    SvItem *freeItems GUARDED_BY(lock);     // free element records, most recently freed first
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
    Tcl_Obj *value GUARDED_BY(bucket->lock);        // private copy, reference count 1
    SvItem *nextFree GUARDED_BY(bucket->lock);      // free-list link
};

// Guards the command table, the copier registry and the store-handler
// registry (additions only; they are read without it).
extern Thr_Mutex svRegistryMutex;

// ---- The store (sv_store.cpp) ----

// Creates the bucket table once per process; later calls return at once.
void Sv_InitStore();

// Bucket index, 0 to SV_BUCKET_COUNT-1, of an array name.
int Sv_HashArrayName(const char *name);

// Bucket number index (0 to 30); the table must exist.
SvBucket *Sv_Bucket(int index);

// The array called name, or null. Non-null: the caller holds its bucket.
// Null: nothing is held; unless SV_SILENT, the "not a thread shared array"
// message is appended to the result.
SvArray *Sv_FindArray(Tcl_Interp *interp, const char *name, int flags);

// The element key of array, or null. A bound array loads a key its store
// holds even without SV_MAKE_ITEM.
SvItem *Sv_FindItem(SvArray *array, const char *key, int flags) REQUIRES(array->bucket->lock);

// First step of every element command. *itemPtr is the command's client
// data beforehand: null when called by name, the element when called through
// a handle. TCL_OK: *itemPtr is the element, its bucket is held, *offsetPtr
// is the index of the first argument after the element's address (3 by
// name, 2 through a handle). TCL_BREAK: not found, the message is in the
// result, nothing is held, *offsetPtr is still set. TCL_ERROR: usage error.
int Sv_AcquireItem(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], SvItem **itemPtr,
                   int *offsetPtr, int flags);

// Tells the thread-safety analysis that the caller holds item's bucket
// (after Sv_AcquireItem returned TCL_OK); a run-time check in debug builds.
inline void
Sv_HoldsItem(SvItem *item) ASSERT_CAPABILITY(item->bucket->lock)
{
    item->bucket->lock.AssertHeld();
}

// The same for an array returned by Sv_FindArray.
inline void
Sv_HoldsArray(SvArray *array) ASSERT_CAPABILITY(array->bucket->lock)
{
    array->bucket->lock.AssertHeld();
}

// Last step of every element command: Sv_WriteThrough, then release the
// element's bucket once. Returns the command's completion code.
int Sv_ReleaseItem(Tcl_Interp *interp, SvItem *item, int mode) RELEASE(item->bucket->lock);

// Mode SV_FAILED gives TCL_ERROR, SV_UNCHANGED TCL_OK; SV_CHANGED writes the
// value to a bound store (its error text becomes the result on failure).
int Sv_WriteThrough(Tcl_Interp *interp, SvItem *item, int mode) REQUIRES(item->bucket->lock);

// The key of a live element.
const char *Sv_ItemKey(SvItem *item) REQUIRES(item->bucket->lock);

// Deletes a live element (removing its key from a bound store first) and
// recycles its record. 0, or 1 when the store refused (element unchanged).
int Sv_DeleteItem(SvItem *item) REQUIRES(item->bucket->lock);

// Deletes every element of array: 0, or 1 at the first refused removal.
int Sv_FlushArray(SvArray *array) REQUIRES(array->bucket->lock);

// Deletes array with its elements and closes its store: 0, or 1 when the
// store refused (the array then remains). The bucket stays held.
int Sv_DeleteArray(SvArray *array) REQUIRES(array->bucket->lock);

// Sets the result to the last error text of array's store.
void Sv_SetStoreError(Tcl_Interp *interp, SvArray *array) REQUIRES(array->bucket->lock);

// Replaces the stored value of item with value (a fresh private copy, as
// made by Sv_CopyObj), which the element then owns.
void Sv_SetItemValue(SvItem *item, Tcl_Obj *value) REQUIRES(item->bucket->lock);

// Appends "no key array(key)" to the result.
void Sv_AppendNoKey(Tcl_Interp *interp, const char *arrayName, const char *key);

// ---- Copying values between threads (sv_copy.cpp) ----

// Tcl's shared empty string representation; learned once by Sv_InitStore.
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

// ---- The command table (sv_commands.cpp) ----

// Adds the row "tsv::shortName" to the process-wide command table.
void Sv_AddCommand(const char *shortName, Tcl_ObjCmdProc *objProc);

// Builders of the command table; each adds its rows once per process.
void Sv_AddBasicCommands();
void Sv_AddKeylistCommands(); // sv_keylist.cpp
void Sv_AddListCommands();    // sv_list.cpp

// Creates every row of the table as a command in interp.
void Sv_CreateCommands(Tcl_Interp *interp);

// Procedure of element handle commands ("::%p"); clientData is the element.
int Sv_HandleObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// Per-interpreter set-up of the shared-variable and keyed-list commands; run
// by Thread_Init for every interpreter (sv_setup.cpp).
int Sv_SetupInterp(Tcl_Interp *interp);

// ---- Arrays as a whole and store binding (sv_array.cpp) ----

// tsv::array.
int Sv_ArrayObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// A newly allocated private copy of the handler for handle text "type:address",
// opened, or null.
SvStoreHandler *Sv_OpenStore(const char *handle);

// Closes array's store, if it is bound, and frees the private handler: 0, or
// 1 when the store refused (the array then stays bound). Sv_DeleteArray and
// tsv::array unbind end every binding through it, so the handle text can be
// bound again.
int Sv_CloseStore(SvArray *array) REQUIRES(array->bucket->lock);

// ---- Shared lists (sv_list.cpp) ----

// Reads a list index: an integer, or end, end-N (and the prefixes e, en of
// end), where end stands for endValue. TCL_ERROR leaves the message (unless
// interp is null).
int Sv_GetListIndex(Tcl_Interp *interp, Tcl_Obj *indexObj, int endValue, int *indexPtr);

// Stores a copy of valueObj into listObj at the nested position given by the
// index words (one word: a list of indices). listObj on success, null on
// failure with the message in the result; nothing is stored on failure.
Tcl_Obj *Sv_LsetPath(Tcl_Interp *interp, Tcl_Obj *listObj, int indexCount,
                     Tcl_Obj *const indexObjs[], Tcl_Obj *valueObj);

// The copier of list values: every element is copied with Sv_CopyObj.
void Sv_CopyListObj(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr);

#endif // THREAD_SV_INT_H
