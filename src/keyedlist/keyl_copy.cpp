// Deep copy of a keyed list for the shared-variable store: the copy shares
// no object with its source at any depth. Nested levels are copied by one
// loop here rather than through Sv_CopyObj and the copier registry, so a
// list of any depth copies without recursion; every other value goes
// through Sv_CopyObj. Runs in the copying thread under whatever bucket lock
// its caller holds.
#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

namespace {

// A nested level whose items are still to be copied.
struct KeylCopyStep {
    KeylTable *src;
    KeylTable *dst;
};

// A keyed-list object made as Sv_CopyObj makes the copy of one: the type,
// an empty table with the source's slot count, and a copy of its text.
Tcl_Obj *
Keyl_NewLevelCopy(Tcl_Obj *srcPtr, KeylTable **tablePtr)
{
    Tcl_Obj *copyPtr = Tcl_NewObj();
    Tcl_InvalidateStringRep(copyPtr);
    *tablePtr = Keyl_AllocTable(Keyl_TableOf(srcPtr)->slots);
    copyPtr->internalRep.otherValuePtr = *tablePtr;
    copyPtr->typePtr = &keylObjType;
    Sv_CopyStringRep(srcPtr, copyPtr);
    return copyPtr;
}

} // namespace

void
Keyl_DeepCopy(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr)
{
    KeylTable *top = Keyl_AllocTable(Keyl_TableOf(srcPtr)->slots);
    dstPtr->internalRep.otherValuePtr = top;
    dstPtr->typePtr = &keylObjType;
    KeylStack<KeylCopyStep> pending;
    pending.Push({Keyl_TableOf(srcPtr), top});
    while (!pending.Empty()) {
        KeylCopyStep step = pending.Pop();
        for (int i = 0; i < step.src->used; i++) {
            const KeylItem &item = step.src->items[i];
            Tcl_Obj *copyPtr = nullptr;
            if (item.valuePtr->typePtr == &keylObjType) {
                KeylTable *nested = nullptr;
                copyPtr = Keyl_NewLevelCopy(item.valuePtr, &nested);
                pending.Push({Keyl_TableOf(item.valuePtr), nested});
            } else {
                copyPtr = Sv_CopyObj(item.valuePtr);
            }
            Keyl_Append(step.dst, item.key, item.keyLen, copyPtr);
        }
    }
}
