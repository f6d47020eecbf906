/* The public header compiles on its own, and its store-handler record has
 * the documented layout of twelve pointer-sized words. */
#include <threadpkg.h>

typedef char handler_is_twelve_words[sizeof(SvStoreHandler) == 12 * sizeof(void *) ? 1 : -1];

static int (*const entries[])(Tcl_Interp *) = {Thread_Init, Thread_SafeInit, Sp_Init, Tpool_Init};
static void (*const addHandler)(const SvStoreHandler *) = Sv_AddStoreHandler;

int
headerOnlyEntryCount(void)
{
    (void)addHandler;
    return (int)(sizeof(entries) / sizeof(entries[0]));
}
