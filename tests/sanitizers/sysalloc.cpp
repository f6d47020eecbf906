// Preloaded into every process of an address-sanitizer run. Tcl's threaded
// allocator carves small blocks out of 16 KB chunks that it keeps in
// per-thread and shared caches and never returns: the address sanitizer then
// sees neither an overrun of a record nor a use after free inside a chunk,
// and the leak sanitizer finds every chunk reachable from the caches, so no
// leaked block would ever be reported. Tcl reaches its allocator only through
// these three exported entry points (Tcl_Alloc, Tcl_Free, Tcl_Realloc and
// ckalloc all call them through the dynamic linker), so defining them here
// gives every such block its own malloc'd allocation with red zones and leak
// tracking. Tcl_Obj headers are still taken from Tcl's private object pools.
#include <cstdlib>

#define SYSALLOC_EXPORT extern "C" __attribute__((visibility("default")))

SYSALLOC_EXPORT char *
TclpAlloc(unsigned int size)
{
    return static_cast<char *>(std::malloc(size));
}

SYSALLOC_EXPORT void
TclpFree(char *ptr)
{
    std::free(ptr);
}

SYSALLOC_EXPORT char *
TclpRealloc(char *ptr, unsigned int size)
{
    return static_cast<char *>(std::realloc(ptr, size));
}
