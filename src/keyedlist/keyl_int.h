// Private interface of the keyedlist subsystem: the "keyedList" object type,
// its path operations (used by the keyed-list commands and by the shared
// keyed-list commands of src/sharedvars/) and Keyl_Init. Nothing here locks:
// a keyed-list object belongs to one thread like every Tcl object.
#ifndef THREAD_KEYL_INT_H
#define THREAD_KEYL_INT_H

#include <tcl.h>

#include "common/common.h"
#include "common/lock.h"
#include "threadpkg.h"

// One key/value pair of a level.
struct KeylItem {
    char *key;          // private NUL-terminated copy, from Tcl_Alloc
    Tcl_Size keyLen;    // strlen(key), kept to compare path components fast
    Tcl_Obj *valuePtr;  // one reference held by the item
};

// The internal representation of a keyed-list object (otherValuePtr).
struct KeylTable {
    int slots;       // KeylItem slots allocated in items
    int used;        // items in use, 0 <= used <= slots
    KeylItem *items; // in insertion order; null until first reserved
};

// Slack added beyond every request when the item array grows.
constexpr int KEYL_SLACK = 16;

extern const Tcl_ObjType keylObjType;

// The table of an object that has the keyedList type.
inline KeylTable *
Keyl_TableOf(Tcl_Obj *objPtr)
{
    return static_cast<KeylTable *>(objPtr->internalRep.otherValuePtr);
}

// A stack on the heap for the walks over nested levels (printing, copying,
// freeing): a keyed list may be nested far deeper than the C stack allows
// recursion, so no operation recurses per level. T is a plain struct.
template <typename T>
class KeylStack {
  public:
    KeylStack() = default;
    ~KeylStack()
    {
        if (items_ != inline_) {
            Tcl_Free(reinterpret_cast<char *>(items_));
        }
    }
    KeylStack(const KeylStack &) = delete;
    KeylStack &operator=(const KeylStack &) = delete;

    bool Empty() const { return used_ == 0; }
    T &Top() { return items_[used_ - 1]; }
    T Pop() { return items_[--used_]; }
    void Push(const T &item)
    {
        if (used_ == size_) {
            Grow();
        }
        items_[used_++] = item;
    }

  private:
    void Grow()
    {
        size_ *= 2;
        auto bytes = static_cast<Thr_AllocSize>(sizeof(T) * static_cast<size_t>(size_));
        if (items_ == inline_) {
            items_ = reinterpret_cast<T *>(Tcl_Alloc(bytes));
            for (int i = 0; i < used_; i++) {
                items_[i] = inline_[i];
            }
        } else {
            items_ = reinterpret_cast<T *>(Tcl_Realloc(reinterpret_cast<char *>(items_), bytes));
        }
    }

    static constexpr int INLINE_SIZE = 16;
    T inline_[INLINE_SIZE];
    T *items_ = inline_;
    int used_ = 0;
    int size_ = INLINE_SIZE;
};

// A new empty table with room for slots items (no item array for 0).
KeylTable *Keyl_AllocTable(int slots);

// Fills the next free slot of table, which the caller has reserved, with a
// copy of the key and one reference to valuePtr.
void Keyl_Append(KeylTable *table, const char *key, Tcl_Size keyLen, Tcl_Obj *valuePtr);

// A new empty keyed list: reference count 0, no item array, text "".
Tcl_Obj *Keyl_NewObj();

// Checks a key (isPath false: no ".") or a key path (isPath true). On
// failure the result holds the key-rule message and TCL_ERROR is returned.
int Keyl_CheckKey(Tcl_Interp *interp, const char *key, Tcl_Size length, bool isPath);

// Index of the item matching the first component of path, or -1; gives
// back the component's length and the text after its "." (null if none).
int Keyl_Find(const KeylTable *table, const char *path, Tcl_Size *keyLenPtr,
              const char **restPtr);

// Makes room for n more items (growing by n + KEYL_SLACK when needed).
void Keyl_Reserve(KeylTable *table, int n);

// Path operations. Each converts objPtr to a keyed list in place first.
// TCL_BREAK means the path names no item; nothing is put into the result.
// Keyl_Get gives back the item's own value (no new reference).
int Keyl_Get(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj **valuePtrPtr);
// Keyl_Set and Keyl_Delete change objPtr in place: the caller passes an
// object it may change. Nested levels are copied on write here.
int Keyl_Set(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj *valuePtr);
int Keyl_Delete(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path);
// A null or empty path lists the top level. The list has reference count 0.
int Keyl_Keys(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj **listPtrPtr);

// Registers the keyedList type and creates keylget, keylset, keyldel and
// keylkeys in interp; run for every interpreter by Sv_SetupInterp.
void Keyl_Init(Tcl_Interp *interp);

#endif // THREAD_KEYL_INT_H
