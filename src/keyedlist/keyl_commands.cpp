// The keyed-list commands keylget, keylset, keyldel and keylkeys.
#include "keyedlist/keyl_int.h"

void
Keyl_Init(Tcl_Interp *)
{
}
