/*
 * Public interface of the Thread extension for Tcl: the four initialisation
 * entries for embedding code, and the persistent-store handler record that
 * embedding code registers with Sv_AddStoreHandler so that shared arrays can
 * be bound to a store ("tsv::array bind name type:address").
 *
 * The header is self-contained: it needs only <tcl.h>, and it is usable from
 * C and C++.
 */
#ifndef THREADPKG_H
#define THREADPKG_H

#include <tcl.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Lengths are Tcl_Size: int on Tcl 8.6, ptrdiff_t on Tcl 9, whose values may
 * pass 2^31 bytes. Tcl 8.6's tcl.h has no Tcl_Size; it is int there.
 */
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX ((int)(((unsigned int)-1) >> 1))
#define TCL_SIZE_MODIFIER ""
#endif

#if defined(__GNUC__) || defined(__clang__)
#define THREADPKG_API __attribute__((visibility("default")))
#else
#define THREADPKG_API
#endif

/*
 * Initialise the whole package in an interpreter: the thread::, tsv::,
 * tpool:: and keyed-list commands, and the package "Thread" 2.6.
 * Thread_SafeInit does the same for a safe interpreter.
 */
THREADPKG_API int Thread_Init(Tcl_Interp *interp);
THREADPKG_API int Thread_SafeInit(Tcl_Interp *interp);

/* Create only the synchronisation commands (thread::mutex and friends). */
THREADPKG_API int Sp_Init(Tcl_Interp *interp);

/* Create only the thread-pool commands (tpool::). */
THREADPKG_API int Tpool_Init(Tcl_Interp *interp);

/*
 * A persistent-store handler. Fill in typeName and the operations, then pass
 * the record to Sv_AddStoreHandler, which keeps its own copy (storeHandle and
 * nextHandler are ignored there). A shared array bound to "typeName:address"
 * gets a private copy whose storeHandle is what openStore returned for the
 * address; that handle is the first argument of every other operation.
 *
 * Every operation but openStore runs with the lock of the bound array held,
 * so a handler serves one call per array at a time; openStore runs while
 * other binds wait, with no lock of the handler registry held, so it may
 * register handlers of its own. Operations must not call back into the
 * package's tsv:: commands.
 */
typedef struct SvStoreHandler {
    const char *typeName;   /* matched against the text before the first colon */
    ClientData storeHandle; /* in a bound array's copy: what openStore returned */

    /* Open the store named by address (text after the first colon, or NULL
     * when the handle has none). NULL means failure. */
    ClientData (*openStore)(const char *address);

    /* 0 when key exists; *value then holds *length bytes, given back with
     * freeValue. Any other result: the key is not in the store. */
    int (*getValue)(ClientData store, const char *key, char **value, Tcl_Size *length);

    /* Store length bytes under key; -1 on failure. */
    int (*putValue)(ClientData store, const char *key, const char *value, Tcl_Size length);

    /* Walk all keys: 0 while a key (owned by the handler) and its value
     * (given back with freeValue) are delivered; anything else ends the walk. */
    int (*firstKey)(ClientData store, char **key, char **value, Tcl_Size *length);
    int (*nextKey)(ClientData store, char **key, char **value, Tcl_Size *length);

    /* Remove key; -1 on failure. */
    int (*removeKey)(ClientData store, const char *key);

    /* Close the store; -1 on failure (the array then stays bound). */
    int (*closeStore)(ClientData store);

    /* Give back a value buffer from getValue, firstKey or nextKey. */
    void (*freeValue)(char *value);

    /* Text of the last failure; becomes the Tcl result of the failed command. */
    const char *(*lastError)(ClientData store);

    struct SvStoreHandler *nextHandler; /* registry link, owned by the package */
} SvStoreHandler;

/* Register a store handler for every interpreter of the process. */
THREADPKG_API void Sv_AddStoreHandler(const SvStoreHandler *handler);

#ifdef __cplusplus
}
#endif

#endif /* THREADPKG_H */
