// Floor of shared-array memory: a Tcl_HashTable with string keys "0" to
// "count-1", each entry holding a string Tcl_Obj of the same text, as a
// small scalar value set from a script has. Prints resident-memory growth
// in bytes per element.
#include <cstdio>

#include "floor_common.h"
#include "floor_loop.h"

int
main(int argc, char **argv)
{
    using namespace floorbench;
    long count = CountArg(argc, argv, 1, "elements");
    (void)SetUpTcl(argv[0]);
    // Static: the table stays reachable to the end, so the leak checker of
    // an address-sanitizer run does not take it for a leak.
    static Tcl_HashTable table;
    long before = ResidentKiB();
    Tcl_InitHashTable(&table, TCL_STRING_KEYS);
    char key[32];
    for (long i = 0; i < count; ++i) {
        int length = std::snprintf(key, sizeof key, "%ld", i);
        int isNew = 0;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&table, key, &isNew);
        Tcl_Obj *value = Tcl_NewStringObj(key, length);
        Tcl_IncrRefCount(value);
        Tcl_SetHashValue(entry, value);
    }
    long after = ResidentKiB();
    if (table.numEntries != count) {
        return Fail("entries lost");
    }
    if (before < 0 || after < 0) {
        return Fail("cannot read /proc/self/status");
    }
    return Result(static_cast<double>(after - before) * 1024.0 / static_cast<double>(count));
}
