// The scoped accesses through which every tsv:: command reaches the store:
// an element found by name or through its handle, its word count checked,
// its bucket held until released (with write-through) or the end of the
// scope; or the bucket of an array name for a whole command. Before either
// lets a bucket go it serves the threads waiting for the bucket's lists
// that may have changed (sv_wait.cpp); an element access marks its
// element's waiters as it takes hold, so every change reaches them. Lock: the
// one bucket lock of what is named, recursive, taken before anything is
// looked up; the lookups are the store's, run with it held.
#include <cstdint>
#include <cstring>

#include "sharedvars/sv_int.h"

namespace {

SvBucket *
Sv_BucketOf(const char *arrayName)
{
    return Sv_Bucket(Sv_HashArrayName(arrayName));
}

// The elements this thread found by name lately, a few slots chosen by the
// addresses of the name objects. A command that names an element it named
// before (a loop on one counter or one queue) then finds it with two string
// comparisons instead of two hash lookups, which run with the bucket held.
// A slot is only a guess, trusted once the bucket is held and the element
// is seen live there under the very names asked for; element records are
// never freed, so reading a stale one is safe.
// Plain pointers with no destructor: a C++ thread-local costs a few
// instructions to reach where Tcl's thread data costs a lookup.
constexpr int SV_RECENT_SLOTS = 16;

thread_local SvItem *svRecentItems[SV_RECENT_SLOTS];

SvItem **
Sv_RecentSlot(Tcl_Obj *arrayObj, Tcl_Obj *keyObj)
{
    // Objects are at least 16 bytes apart; the low bits say nothing.
    auto hash = (reinterpret_cast<std::uintptr_t>(arrayObj) >> 4) ^
                (reinterpret_cast<std::uintptr_t>(keyObj) >> 4);
    return &svRecentItems[hash % SV_RECENT_SLOTS];
}

// Whether item, a record of any bucket or null, is the live element
// arrayName(key) of bucket, which the caller holds.
bool
Sv_IsItemNamed(SvBucket *bucket, SvItem *item, const char *arrayName, const char *key)
    REQUIRES(bucket->lock)
{
    if (item == nullptr || item->bucket != bucket) {
        return false;
    }
    Sv_HoldsItem(item); // a record of the bucket held
    SvArray *array = item->array;
    if (array == nullptr) {
        return false; // a free record
    }
    Sv_HoldsArray(array); // an element's array shares its bucket
    return std::strcmp(Sv_ItemKey(item), key) == 0 &&
           std::strcmp(Sv_ArrayName(array), arrayName) == 0;
}

// The element key of the array called arrayName in bucket, or null with
// *arrayMissing telling which of the two was not found. *recent is the
// element this thread found in its place before; it is set to the one
// found now.
SvItem *
Sv_LookupItem(SvBucket *bucket, const char *arrayName, const char *key, int flags,
              SvItem **recent, bool *arrayMissing) REQUIRES(bucket->lock)
{
    *arrayMissing = false;
    if (Sv_IsItemNamed(bucket, *recent, arrayName, key)) {
        return *recent;
    }
    SvArray *array = Sv_LookupArray(bucket, arrayName, flags);
    if (array == nullptr) {
        *arrayMissing = true;
        return nullptr;
    }
    Sv_HoldsArray(array); // found in the bucket held
    SvItem *item = Sv_FindItem(array, key, flags);
    if (item != nullptr) {
        *recent = item;
    }
    return item;
}

} // namespace

SvElementAccess::SvElementAccess(ClientData clientData, Tcl_Interp *interp, int objc,
                                 Tcl_Obj *const objv[], int flags, const SvWords &words)
    : clientData_(clientData), interp_(interp), objc_(objc), objv_(objv), words_(words)
{
    Acquire(flags);
}

SvElementAccess::~SvElementAccess()
{
    if (held_ != nullptr) {
        Sv_ServeWaiters(held_);
        held_->lock.Unlock();
    }
}

// Sets item, held_ and code_: TCL_OK with the bucket held; TCL_BREAK (not
// found) or TCL_ERROR (usage) with the message left and nothing held. Opts
// out of the analysis: whether it returns holding a lock depends on the
// lookup, which the analysis cannot express; the lookups themselves are
// checked, and the declaration of the access states the hold for callers.
void
SvElementAccess::Acquire(int flags) NO_THREAD_SAFETY_ANALYSIS
{
    if ((flags & SV_WORDS_FIRST) && !WordsFit(clientData_ != nullptr ? 2 : 3)) {
        return;
    }
    if (clientData_ != nullptr) {
        // A handle call: the record's bucket never changes, so it can be
        // taken before the record is known to hold the handle's element.
        offset_ = 2;
        auto *handle = static_cast<SvHandle *>(clientData_);
        SvItem *record = handle->item;
        SvBucket *bucket = record->bucket;
        // The array is known only once the bucket is held: a wait names the
        // handle command.
        if (bucket->lock.LockFor(interp_, Tcl_GetString(objv_[0])) != TCL_OK) {
            code_ = TCL_ERROR;
            return;
        }
        if (!Sv_HandleIsLive(handle)) {
            bucket->lock.Unlock();
            Tcl_SetObjResult(interp_, Tcl_NewStringObj("key has been deleted", -1));
            code_ = TCL_BREAK;
            return;
        }
        item = record;
        held_ = bucket;
    } else {
        offset_ = 3;
        if (objc_ < 3) {
            Tcl_WrongNumArgs(interp_, 1, objv_, "array key ?args?");
            code_ = TCL_ERROR;
            return;
        }
        const char *arrayName = Tcl_GetString(objv_[1]);
        const char *key = Tcl_GetString(objv_[2]);
        SvBucket *bucket = Sv_BucketOf(arrayName);
        SvItem **recent = Sv_RecentSlot(objv_[1], objv_[2]);
        if (bucket->lock.LockFor(interp_, arrayName) != TCL_OK) {
            code_ = TCL_ERROR;
            return;
        }
        bool arrayMissing = false;
        SvItem *found = Sv_LookupItem(bucket, arrayName, key, flags, recent, &arrayMissing);
        if (found == nullptr) {
            bucket->lock.Unlock();
            if (arrayMissing) {
                Sv_AppendNoArray(interp_, arrayName);
            } else {
                Sv_AppendNoKey(interp_, arrayName, key);
            }
            code_ = TCL_BREAK;
            return;
        }
        item = found;
        held_ = bucket;
    }

    if (!(flags & SV_WORDS_FIRST) && !WordsFit(offset_)) {
        held_->lock.Unlock();
        held_ = nullptr;
        return;
    }
    // Whatever the command does to the element, its waiters look again.
    Sv_NoteChange(item);
    code_ = TCL_OK;
}

// Checks the own words from offset on, with the usage message and code_
// TCL_ERROR when they do not fit; by name, also that "array key" is there.
bool
SvElementAccess::WordsFit(int offset)
{
    offset_ = offset;
    if (clientData_ == nullptr && objc_ < 3) {
        Tcl_WrongNumArgs(interp_, 1, objv_, "array key ?args?");
        code_ = TCL_ERROR;
        return false;
    }
    int n = objc_ - offset;
    if (words_.usage != nullptr &&
        (n < words_.min || (words_.max >= 0 && n > words_.max) || (words_.pairs && n % 2 != 0))) {
        Tcl_WrongNumArgs(interp_, offset, objv_, words_.usage);
        code_ = TCL_ERROR;
        return false;
    }
    return true;
}

bool
SvElementAccess::Create()
{
    Tcl_ResetResult(interp_);
    Acquire(SV_MAKE_ARRAY | SV_MAKE_ITEM);
    return ok();
}

int
SvElementAccess::Release(int mode)
{
    int code = Sv_WriteThrough(interp_, item, mode);
    Sv_ServeWaiters(item->bucket);
    item->bucket->lock.Unlock();
    held_ = nullptr;
    return code;
}

SvArrayAccess::SvArrayAccess(Tcl_Interp *interp, const char *name, int flags)
    NO_THREAD_SAFETY_ANALYSIS : name_(name),
                                bucket_(Sv_BucketOf(name))
{
    if (bucket_->lock.LockFor(interp, name) != TCL_OK) {
        bucket_ = nullptr;
        return;
    }
    array = Sv_LookupArray(bucket_, name, flags);
}

SvArrayAccess::SvArrayAccess(const char *name, int flags) NO_THREAD_SAFETY_ANALYSIS
    : name_(name),
      bucket_(Sv_BucketOf(name))
{
    bucket_->lock.Lock();
    array = Sv_LookupArray(bucket_, name, flags);
}

SvArrayAccess::~SvArrayAccess() NO_THREAD_SAFETY_ANALYSIS
{
    if (bucket_ != nullptr) {
        Sv_ServeWaiters(bucket_);
        bucket_->lock.Unlock();
    }
}

int
SvBucketLock::LockFor(Tcl_Interp *interp, const char *arrayName)
{
    Sp_LockWait wait{{"bucket", arrayName, nullptr, nullptr}, 1, 1, nullptr, nullptr};
    for (;;) {
        int result = Sp_RecMutexLock(&slot, &wait);
        if (result == 1) {
            return TCL_OK;
        }
        if (result == SP_LOCK_DEADLOCK) {
            Thr_DeadlockError(interp, wait.blocker);
            return TCL_ERROR;
        }
        if (Thr_WaitCheck(interp, wait.record) != TCL_OK) {
            return TCL_ERROR;
        }
    }
}

void
SvArrayAccess::Create()
{
    if (array == nullptr) {
        bucket_->lock.AssertHeld(); // taken by the constructor, held until the destructor
        array = Sv_LookupArray(bucket_, name_, SV_MAKE_ARRAY);
    }
}
