// The public header compiles on its own as C++ with C linkage for its
// entries, and its store-handler record has the documented layout.
#include <threadpkg.h>

static_assert(sizeof(SvStoreHandler) == 12 * sizeof(void *), "SvStoreHandler is twelve words");

extern "C" typedef int InitProc(Tcl_Interp *);

// External linkage, so every compiler keeps (and type-checks) the tables.
extern InitProc *const headerOnlyEntries[] = {Thread_Init, Thread_SafeInit, Sp_Init, Tpool_Init};
extern void (*const headerOnlyAddHandler)(const SvStoreHandler *) = Sv_AddStoreHandler;

int
headerOnlyEntryCount()
{
    return static_cast<int>(sizeof(headerOnlyEntries) / sizeof(headerOnlyEntries[0]));
}
