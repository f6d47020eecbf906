// Deep copies of Tcl values for the shared store: values enter and leave it
// only as copies made by the calling thread, so no object is ever reachable
// from two threads. Plain types are duplicated by Tcl, structured ones by
// registered copiers, anything else travels as its string. Takes
// svRegistryMutex only to add a copier (lookups read the registry without
// it) and a once-mutex to learn Tcl's empty string representation.
#include <atomic>

#include "sharedvars/sv_int.h"

const char *svEmptyStringRep = nullptr;

namespace {

Thr_Once svEmptyOnce;

struct SvTypeCopier {
    const Tcl_ObjType *typePtr;
    SvCopyProc *copyProc;
    SvTypeCopier *nextCopier; // fixed once the row is published
};

// Newest first. Rows are published with release order after they are filled
// and never freed, so readers need no lock.
std::atomic<SvTypeCopier *> svCopiers{nullptr};

// Types whose own duplication already shares nothing with the source.
constexpr const char *svBuiltinTypeNames[] = {"boolean", "bytearray", "double", "int", "string"};
constexpr int SV_BUILTIN_COUNT = sizeof(svBuiltinTypeNames) / sizeof(svBuiltinTypeNames[0]);

// Rewritten with the same values by every interpreter set-up, possibly while
// other threads copy values; atomics keep that well-defined.
std::atomic<const Tcl_ObjType *> svBuiltinTypes[SV_BUILTIN_COUNT];

bool
Sv_IsBuiltinType(const Tcl_ObjType *typePtr)
{
    for (const auto &builtin : svBuiltinTypes) {
        if (builtin.load(std::memory_order_relaxed) == typePtr) {
            return true;
        }
    }
    return false;
}

SvCopyProc *
Sv_FindCopier(const Tcl_ObjType *typePtr)
{
    for (SvTypeCopier *row = svCopiers.load(std::memory_order_acquire); row != nullptr;
         row = row->nextCopier) {
        if (row->typePtr == typePtr) {
            return row->copyProc;
        }
    }
    return nullptr;
}

} // namespace

void
Sv_InitBuiltinTypes()
{
    Thr_RunOnce(&svEmptyOnce, [] {
        Tcl_Obj *empty = Tcl_NewObj();
        Tcl_IncrRefCount(empty);
        svEmptyStringRep = empty->bytes;
        Tcl_DecrRefCount(empty);
    });
    for (int i = 0; i < SV_BUILTIN_COUNT; i++) {
        svBuiltinTypes[i].store(Tcl_GetObjType(svBuiltinTypeNames[i]), std::memory_order_relaxed);
    }
}

void
Sv_AddObjTypeCopier(const Tcl_ObjType *typePtr, SvCopyProc *copyProc)
{
    auto *row = reinterpret_cast<SvTypeCopier *>(Tcl_Alloc(sizeof(SvTypeCopier)));
    row->typePtr = typePtr;
    row->copyProc = copyProc;
    MutexGuard guard(&svRegistryMutex);
    row->nextCopier = svCopiers.load(std::memory_order_relaxed);
    svCopiers.store(row, std::memory_order_release);
}

Tcl_Obj *
Sv_CopyObj(Tcl_Obj *objPtr)
{
    Tcl_Obj *copy = Tcl_NewObj();
    const Tcl_ObjType *typePtr = objPtr->typePtr;
    if (typePtr != nullptr) {
        if (typePtr->dupIntRepProc == nullptr) {
            // Tcl's rule for such types: the internal representation is
            // plain data, copied word for word.
            copy->internalRep = objPtr->internalRep;
            copy->typePtr = typePtr;
            Tcl_InvalidateStringRep(copy);
        } else if (Sv_IsBuiltinType(typePtr)) {
            typePtr->dupIntRepProc(objPtr, copy);
            Tcl_InvalidateStringRep(copy);
        } else if (SvCopyProc *copyProc = Sv_FindCopier(typePtr); copyProc != nullptr) {
            copyProc(objPtr, copy);
            Tcl_InvalidateStringRep(copy);
        } else if (objPtr->bytes == nullptr && typePtr->updateStringProc != nullptr) {
            // An unknown type may point into memory of this thread; only its
            // text can travel.
            typePtr->updateStringProc(objPtr);
        }
    }

    Sv_CopyStringRep(objPtr, copy);
    return copy;
}

void
Sv_CopyStringRep(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr)
{
    // A null string stays null on a typed copy (regenerated on demand). The
    // length is copied, not the text up to a NUL, so byte arrays and strings
    // with NUL bytes arrive whole.
    if (srcPtr->bytes != nullptr && srcPtr->bytes != svEmptyStringRep) {
        dstPtr->bytes = Thr_CopyString(srcPtr->bytes, srcPtr->length);
        dstPtr->length = srcPtr->length;
    }
}
