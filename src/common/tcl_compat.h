// What differs between Tcl 8.6 and Tcl 9.0 for this package, in one place:
// lengths and counts (Tcl_Size), allocation, object-type records, variable
// name parsing, the threaded check, the exit procedure, the making of a safe
// interpreter and the parent of an interpreter. The subsystems use these
// names only and hold no #if on Tcl's version (doc/architecture.md, "Two
// Tcl versions, one source"). Takes no lock.
#ifndef THREAD_TCL_COMPAT_H
#define THREAD_TCL_COMPAT_H

#include <tcl.h>

#include <climits>
#include <cstddef>
#if TCL_MAJOR_VERSION >= 9
#include <dlfcn.h>
#endif

// Tcl 8.6 counts in int; Tcl 9 in Tcl_Size (ptrdiff_t), so that lists and
// strings go past 2^31 elements or bytes. The public header threadpkg.h
// gives 8.6 the same typedef under the same guard.
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX ((int)(((unsigned int)-1) >> 1))
#define TCL_SIZE_MODIFIER ""
#endif
#if TCL_MAJOR_VERSION < 9
// Tcl 9's object-type record adds a version and the abstract-list
// operations after the five fields of 8.6; a type without them says
// TCL_OBJTYPE_V0 at its end, which is nothing on 8.6.
#define TCL_OBJTYPE_V0
#endif

// Reads a count or index of the host's size range: an int on 8.6, read by
// Tcl_GetIntFromObj (which wraps what passes the int range as Tcl's own list
// commands do), the whole Tcl_Size on 9.
inline int
Thr_GetSizeFromObj(Tcl_Interp *interp, Tcl_Obj *value, Tcl_Size *sizePtr)
{
#if TCL_MAJOR_VERSION < 9
    return Tcl_GetIntFromObj(interp, value, sizePtr);
#else
    return Tcl_GetSizeIntFromObj(interp, value, sizePtr);
#endif
}

// Size argument of Tcl_Alloc and Tcl_Realloc: unsigned int on 8.6, size_t on 9.
#if TCL_MAJOR_VERSION < 9
using Thr_AllocSize = unsigned int;
#else
using Thr_AllocSize = std::size_t;
#endif

// Tcl_Alloc of size bytes as T (Tcl 9 gives void *, 8.6 char *).
template <typename T = char>
inline T *
Thr_Alloc(std::size_t size)
{
    return static_cast<T *>(static_cast<void *>(Tcl_Alloc(static_cast<Thr_AllocSize>(size))));
}

// Tcl_Realloc of block to size bytes as T.
template <typename T = char>
inline T *
Thr_Realloc(T *block, std::size_t size)
{
    return static_cast<T *>(static_cast<void *>(
        Tcl_Realloc(reinterpret_cast<char *>(block), static_cast<Thr_AllocSize>(size))));
}

// Flag that makes Tcl_ObjGetVar2 and Tcl_ObjSetVar2 read a whole word
// "name(index)" as an element when no index is given apart. Tcl 9 always
// does, and dropped the flag.
#if TCL_MAJOR_VERSION < 9
inline constexpr int THR_PARSE_PART1 = TCL_PARSE_PART1;
#else
inline constexpr int THR_PARSE_PART1 = 0;
#endif

// Whether the Tcl core was built with threads: tcl_platform(threaded) says
// so on 8.6; Tcl 9 always is, and dropped the element.
inline bool
Thr_TclIsThreaded(Tcl_Interp *interp)
{
#if TCL_MAJOR_VERSION < 9
    Tcl_Obj *threaded = Tcl_GetVar2Ex(interp, "::tcl_platform", "threaded", 0);
    int isThreaded = 0;
    return threaded != nullptr && Tcl_GetBooleanFromObj(nullptr, threaded, &isThreaded) == TCL_OK &&
           isThreaded;
#else
    (void)interp;
    return true;
#endif
}

// Tcl_SetExitProc, which Tcl 9 keeps for applications: its stub aborts the
// process when an extension calls it. Tcl's library is in the process, so
// there its own entry is looked up; where it cannot be found (a Tcl loaded
// privately) nothing is installed, and an exit right after thread::create
// is then not held for the threads still starting.
inline Tcl_ExitProc *
Thr_SetExitProc(Tcl_ExitProc *proc)
{
#if TCL_MAJOR_VERSION < 9
    return Tcl_SetExitProc(proc);
#else
    using SetExitProc = Tcl_ExitProc *(Tcl_ExitProc *);
    auto *set = reinterpret_cast<SetExitProc *>(dlsym(RTLD_DEFAULT, "Tcl_SetExitProc"));
    return set != nullptr ? set(proc) : nullptr;
#endif
}

// The interpreter of a thread the package starts (a thread or a pool
// worker), safe when the starting interpreter is. Tcl 8.6 makes a top-level
// interpreter safe with Tcl_MakeSafe (Thr_MakeSafe, once the thread's set-up
// allows). Tcl 9 dropped that call and makes an interpreter safe only as a
// child, so there the safe interpreter is a safe child (Tcl_CreateChild) of
// a trusted interpreter that runs nothing, that no script can name, and
// that Thr_GetParent does not show: to the package the child is the
// thread's top-level interpreter. A safe one gets no Tcl_Init.
inline constexpr char THR_SAFE_HOLDER_KEY[] = "thread:safeholder";

inline Tcl_Interp *
Thr_CreateThreadInterp(int safe)
{
#if TCL_MAJOR_VERSION < 9
    (void)safe;
    return Tcl_CreateInterp();
#else
    Tcl_Interp *holder = Tcl_CreateInterp();
    if (!safe) {
        return holder;
    }
    Tcl_SetAssocData(holder, THR_SAFE_HOLDER_KEY, nullptr, holder);
    Tcl_Interp *child = Tcl_CreateChild(holder, "safe", 1);
    if (child == nullptr) {
        Tcl_Panic("can't create a safe interpreter: %s", Tcl_GetStringResult(holder));
    }
    return child;
#endif
}

// Makes the new interpreter of a thread safe; on Tcl 9 it is already, and
// an interpreter that is not fails.
inline int
Thr_MakeSafe(Tcl_Interp *interp)
{
#if TCL_MAJOR_VERSION < 9
    return Tcl_MakeSafe(interp);
#else
    return Tcl_IsSafe(interp) ? TCL_OK : TCL_ERROR;
#endif
}

// The interpreter's parent (Tcl_GetMaster of 8.6, Tcl_GetParent of 9), or
// null for a top-level interpreter and for a thread's safe interpreter.
inline Tcl_Interp *
Thr_GetParent(Tcl_Interp *interp)
{
#if TCL_MAJOR_VERSION < 9
    return Tcl_GetMaster(interp);
#else
    Tcl_Interp *parent = Tcl_GetParent(interp);
    if (parent != nullptr && Tcl_GetAssocData(parent, THR_SAFE_HOLDER_KEY, nullptr) == parent) {
        return nullptr;
    }
    return parent;
#endif
}

// Deletes an interpreter from Thr_CreateThreadInterp, with its hidden
// parent if it has one (which deletes the child with it).
inline void
Thr_DeleteThreadInterp(Tcl_Interp *interp)
{
#if TCL_MAJOR_VERSION >= 9
    Tcl_Interp *parent = Tcl_GetParent(interp);
    if (parent != nullptr && Tcl_GetAssocData(parent, THR_SAFE_HOLDER_KEY, nullptr) == parent) {
        Tcl_DeleteInterp(parent);
        return;
    }
#endif
    Tcl_DeleteInterp(interp);
}

#endif // THREAD_TCL_COMPAT_H
