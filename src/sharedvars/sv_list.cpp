// Shared list commands (tsv::lpop ... tsv::lset).
#include "sharedvars/sv_int.h"

void
Sv_AddListCommands()
{
}
