// Shared keyed-list commands (tsv::keylset ... tsv::keylkeys).
#include "sharedvars/sv_int.h"

void
Sv_AddKeylistCommands()
{
}
