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
// Tcl 9 has the same three, with size_t sizes and void pointers
// (SYSALLOC_TCL9, set by the build for Tcl 9).
#include <cstdlib>

#define SYSALLOC_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef SYSALLOC_TCL9
using SysallocSize = std::size_t;
using SysallocBlock = void *;
#else
using SysallocSize = unsigned int;
using SysallocBlock = char *;
#endif

SYSALLOC_EXPORT SysallocBlock
TclpAlloc(SysallocSize size)
{
    return static_cast<SysallocBlock>(std::malloc(size));
}

SYSALLOC_EXPORT void
TclpFree(SysallocBlock ptr)
{
    std::free(ptr);
}

SYSALLOC_EXPORT SysallocBlock
TclpRealloc(SysallocBlock ptr, SysallocSize size)
{
    return static_cast<SysallocBlock>(std::realloc(ptr, size));
}
