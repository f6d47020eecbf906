// Deep copy of a keyed list for the shared-variable store: every value is
// copied with Sv_CopyObj, so nested keyed lists come back here through the
// copier registry and the copy shares no object with its source. Runs in
// the copying thread under whatever bucket lock its caller holds.
#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

void
Keyl_DeepCopy(Tcl_Obj *srcPtr, Tcl_Obj *dstPtr)
{
    dstPtr->internalRep.otherValuePtr = Keyl_CopyTable(Keyl_TableOf(srcPtr), Sv_CopyObj);
    dstPtr->typePtr = &keylObjType;
}
