// The public header compiles on its own as C++ with C linkage for its
// entries, and its store-handler record has the documented layout.
#include <threadpkg.h>

static_assert(sizeof(SvStoreHandler) == 12 * sizeof(void *), "SvStoreHandler is twelve words");

extern "C" typedef int InitProc(Tcl_Interp *);
static InitProc *const entries[] = {Thread_Init, Thread_SafeInit, Sp_Init, Tpool_Init};
static void (*const addHandler)(const SvStoreHandler *) = Sv_AddStoreHandler;

int
headerOnlyEntryCount()
{
    (void)addHandler;
    return static_cast<int>(sizeof(entries) / sizeof(entries[0]));
}
