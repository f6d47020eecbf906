// Persistent store of type "sqlite" for shared arrays: "tsv::array bind a
// sqlite:/path/file.db?:table?" keeps the array in one table of an SQLite
// database, one row per element. Each binding owns one connection, used only
// under the bound array's lock (openStore: under the package's registry
// lock), so a store needs no lock of its own; sqlReadyMutex, a leaf, guards
// the one registration per process.
#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/lock.h"
#include "threadpkg.h"

namespace {

constexpr const char *SQL_TYPE_NAME = "sqlite";
constexpr const char *SQL_DEFAULT_TABLE = "tsv";
// How long a statement waits for another connection (in this or another
// process) to release the database before it fails with "database is locked".
constexpr int SQL_BUSY_TIMEOUT_MS = 5000;
// Pause between two tries of a setup statement that met a lock.
constexpr int SQL_RETRY_MS = 10;
constexpr size_t SQL_OPEN_ERROR_SIZE = 512;

// One binding's connection and its prepared statements.
struct SqlStore {
    sqlite3 *db = nullptr;
    sqlite3_stmt *getStmt = nullptr;
    sqlite3_stmt *putStmt = nullptr;
    sqlite3_stmt *removeStmt = nullptr;
    std::string address; // as bound, for messages
    std::string table;   // quoted, ready for SQL
    std::string error;   // the last failure, for lastError
    // The rows of a key walk, read in one go by firstKey so that no read
    // transaction stays open between the calls of a walk.
    std::vector<std::pair<std::string, std::string>> walk;
    size_t walkNext = 0;
};

// Why the calling thread's last open of a store failed ("" after a success).
struct SqlThreadData {
    char openError[SQL_OPEN_ERROR_SIZE];
};
Tcl_ThreadDataKey sqlThreadKey;

Thr_Mutex sqlReadyMutex;
bool sqlRegistered GUARDED_BY(sqlReadyMutex) = false;

SqlThreadData *
Sqs_ThreadData()
{
    return static_cast<SqlThreadData *>(Tcl_GetThreadData(&sqlThreadKey, sizeof(SqlThreadData)));
}

void
Sqs_SetOpenError(const std::string &text)
{
    SqlThreadData *data = Sqs_ThreadData();
    size_t length = std::min(text.size(), SQL_OPEN_ERROR_SIZE - 1);
    std::memcpy(data->openError, text.data(), length);
    data->openError[length] = '\0';
}

// Letters, digits and underscores, not starting with a digit: such a name
// can be placed between double quotes in SQL as it is.
bool
Sqs_IsIdentifier(const std::string &text)
{
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    auto isWordChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    return std::all_of(text.begin(), text.end(), isWordChar);
}

// Splits "path" or "path:table" into its parts. The text after the last
// colon names the table only when it is an identifier (and is not the rest of
// a bare "file:" URI scheme); otherwise the whole address is the path.
void
Sqs_SplitAddress(const std::string &address, std::string *path, std::string *table)
{
    size_t colon = address.rfind(':');
    if (colon != std::string::npos && colon > 0 && address.compare(0, colon, "file") != 0 &&
        Sqs_IsIdentifier(address.substr(colon + 1))) {
        *path = address.substr(0, colon);
        *table = address.substr(colon + 1);
        return;
    }
    *path = address;
    *table = SQL_DEFAULT_TABLE;
}

// Records the connection's message for lastError, prefixed with what failed:
// 'can't <action> "key" <preposition> "address": message'.
void
Sqs_Fail(SqlStore *store, const char *action, const char *key, const char *preposition)
{
    store->error = std::string("can't ") + action + " ";
    if (key != nullptr) {
        store->error += "\"" + std::string(key) + "\" " + preposition + " ";
    }
    store->error += "\"" + store->address + "\": " + sqlite3_errmsg(store->db);
}

std::string
Sqs_Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// Runs one statement that returns no row needed here.
int
Sqs_Exec(sqlite3 *db, const std::string &sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Runs a statement of a connection's setup. Switching the journal mode and
// creating the table turn a read lock into a write lock; when connections
// opening the file at the same time do so together, SQLite answers "database
// is locked" at once instead of waiting (waiting could deadlock), so the
// statement is tried again, polling, until the busy timeout has passed.
int
Sqs_ExecSetup(sqlite3 *db, const std::string &sql)
{
    for (int waited = 0;; waited += SQL_RETRY_MS) {
        int rc = Sqs_Exec(db, sql);
        if ((rc & 0xff) != SQLITE_BUSY || waited >= SQL_BUSY_TIMEOUT_MS) {
            return rc;
        }
        sqlite3_sleep(SQL_RETRY_MS);
    }
}

int
Sqs_Prepare(sqlite3 *db, const std::string &sql, sqlite3_stmt **stmt)
{
    return sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
}

void
Sqs_Destroy(SqlStore *store)
{
    sqlite3_finalize(store->getStmt);
    sqlite3_finalize(store->putStmt);
    sqlite3_finalize(store->removeStmt);
    // With every statement finalized the connection closes at once; the last
    // connection to a file folds the write-ahead log back into it.
    sqlite3_close_v2(store->db);
    delete store;
}

// Opens the connection, switches the file to write-ahead logging (readers
// and one writer at a time, across processes), creates the table and
// prepares the statements. Returns the failure's text, or "" on success.
std::string
Sqs_Connect(SqlStore *store, const std::string &path, const std::string &table)
{
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &store->db, flags, nullptr) != SQLITE_OK) {
        return store->db != nullptr ? sqlite3_errmsg(store->db) : "out of memory";
    }
    sqlite3_busy_timeout(store->db, SQL_BUSY_TIMEOUT_MS);
    // A double-quoted name that is no column must be an error, not a string:
    // otherwise a table of the wrong shape would read as constant rows.
    sqlite3_db_config(store->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(store->db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // A read-only connection cannot change the journal mode; it reads the
    // file in whatever mode the file is.
    if (Sqs_ExecSetup(store->db, "PRAGMA journal_mode=WAL") != SQLITE_OK &&
        sqlite3_db_readonly(store->db, "main") != 1) {
        return sqlite3_errmsg(store->db);
    }
    // In WAL mode this keeps every commit safe from a crash of the process;
    // only an operating-system crash may lose the last commits.
    Sqs_Exec(store->db, "PRAGMA synchronous=NORMAL");

    store->table = Sqs_Quoted(table);
    const std::string &name = store->table;
    std::string create = "CREATE TABLE IF NOT EXISTS " + name +
                         " (\"key\" TEXT PRIMARY KEY NOT NULL, \"value\" BLOB NOT NULL)"
                         " WITHOUT ROWID";
    if (Sqs_ExecSetup(store->db, create) != SQLITE_OK ||
        Sqs_Prepare(store->db, "SELECT \"value\" FROM " + name + " WHERE \"key\" = ?1",
                    &store->getStmt) != SQLITE_OK ||
        Sqs_Prepare(store->db,
                    "INSERT OR REPLACE INTO " + name + " (\"key\", \"value\") VALUES (?1, ?2)",
                    &store->putStmt) != SQLITE_OK ||
        Sqs_Prepare(store->db, "DELETE FROM " + name + " WHERE \"key\" = ?1", &store->removeStmt) !=
            SQLITE_OK) {
        return sqlite3_errmsg(store->db);
    }
    return "";
}

ClientData
Sqs_Open(const char *address)
{
    if (address == nullptr || *address == '\0') {
        Sqs_SetOpenError("no database file named: use sqlite:/path/file.db");
        return nullptr;
    }
    auto *store = new SqlStore;
    store->address = address;
    std::string path;
    std::string table;
    Sqs_SplitAddress(store->address, &path, &table);
    std::string failure = Sqs_Connect(store, path, table);
    if (!failure.empty()) {
        Sqs_SetOpenError("can't open \"" + store->address + "\": " + failure);
        Sqs_Destroy(store);
        return nullptr;
    }
    Sqs_SetOpenError("");
    return store;
}

// A copy of the column's bytes in a buffer given back with Sqs_FreeValue.
char *
Sqs_Buffer(const void *bytes, Tcl_Size length)
{
    char *buffer = static_cast<char *>(static_cast<void *>(Tcl_Alloc(static_cast<size_t>(length) + 1)));
    if (length > 0) {
        std::memcpy(buffer, bytes, static_cast<size_t>(length));
    }
    buffer[length] = '\0';
    return buffer;
}

void
Sqs_BindKey(sqlite3_stmt *stmt, const char *key)
{
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_TRANSIENT);
}

// Steps a statement that returns no row, then makes it ready for reuse.
// Returns 0, or -1 with the failure recorded.
int
Sqs_Run(SqlStore *store, sqlite3_stmt *stmt, const char *action, const char *key,
        const char *preposition)
{
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        Sqs_Fail(store, action, key, preposition);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? 0 : -1;
}

int
Sqs_Get(ClientData handle, const char *key, char **value, Tcl_Size *length)
{
    auto *store = static_cast<SqlStore *>(handle);
    sqlite3_stmt *stmt = store->getStmt;
    Sqs_BindKey(stmt, key);
    int rc = sqlite3_step(stmt);
    int found = 1;
    if (rc == SQLITE_ROW) {
        // The pointer first, then its size: SQLite's order, in which no
        // conversion can free the pointer after the size was taken.
        const void *bytes = sqlite3_column_blob(stmt, 0);
        *length = sqlite3_column_bytes(stmt, 0);
        *value = Sqs_Buffer(bytes, *length);
        found = 0;
    } else if (rc != SQLITE_DONE) {
        // The interface has no error for a lookup: the key reads as absent.
        Sqs_Fail(store, "read", key, "from");
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return found;
}

int
Sqs_Put(ClientData handle, const char *key, const char *value, Tcl_Size length)
{
    auto *store = static_cast<SqlStore *>(handle);
    sqlite3_stmt *stmt = store->putStmt;
    Sqs_BindKey(stmt, key);
    // A zero-length blob, never NULL, for an empty value. A value past
    // SQLite's largest blob is refused by the bind, and the write fails.
    if (sqlite3_bind_blob64(stmt, 2, length > 0 ? value : "", static_cast<sqlite3_uint64>(length),
                            SQLITE_TRANSIENT) != SQLITE_OK) {
        Sqs_Fail(store, "write", key, "to");
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return -1;
    }
    return Sqs_Run(store, stmt, "write", key, "to");
}

int
Sqs_Remove(ClientData handle, const char *key)
{
    auto *store = static_cast<SqlStore *>(handle);
    sqlite3_stmt *stmt = store->removeStmt;
    Sqs_BindKey(stmt, key);
    return Sqs_Run(store, stmt, "remove", key, "from");
}

int
Sqs_Deliver(SqlStore *store, char **key, char **value, Tcl_Size *length)
{
    if (store->walkNext >= store->walk.size()) {
        store->walk.clear();
        return 1;
    }
    const auto &[rowKey, rowValue] = store->walk[store->walkNext++];
    *key = const_cast<char *>(rowKey.c_str());
    *length = static_cast<Tcl_Size>(rowValue.size());
    *value = Sqs_Buffer(rowValue.data(), *length);
    return 0;
}

int
Sqs_First(ClientData handle, char **key, char **value, Tcl_Size *length)
{
    auto *store = static_cast<SqlStore *>(handle);
    store->walk.clear();
    store->walkNext = 0;
    std::string sql = "SELECT \"key\", \"value\" FROM " + store->table;
    sqlite3_stmt *stmt = nullptr;
    if (Sqs_Prepare(store->db, sql, &stmt) != SQLITE_OK) {
        Sqs_Fail(store, "list", nullptr, nullptr);
        return 1;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *rowKey = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        int keyLength = sqlite3_column_bytes(stmt, 0);
        const char *rowValue = static_cast<const char *>(sqlite3_column_blob(stmt, 1));
        int valueLength = sqlite3_column_bytes(stmt, 1);
        store->walk.emplace_back(std::string(rowKey != nullptr ? rowKey : "", keyLength),
                                 std::string(rowValue != nullptr ? rowValue : "", valueLength));
    }
    if (rc != SQLITE_DONE) {
        Sqs_Fail(store, "list", nullptr, nullptr);
    }
    sqlite3_finalize(stmt);
    return Sqs_Deliver(store, key, value, length);
}

int
Sqs_Next(ClientData handle, char **key, char **value, Tcl_Size *length)
{
    return Sqs_Deliver(static_cast<SqlStore *>(handle), key, value, length);
}

int
Sqs_Close(ClientData handle)
{
    Sqs_Destroy(static_cast<SqlStore *>(handle));
    return 0;
}

void
Sqs_FreeValue(char *value)
{
    Tcl_Free(value);
}

const char *
Sqs_LastError(ClientData handle)
{
    return static_cast<SqlStore *>(handle)->error.c_str();
}

using SqlAddHandler = void (*)(const SvStoreHandler *);

// Sv_AddStoreHandler of the Thread package this interpreter uses. The
// library Tcl loaded it from is asked first (Tcl loads extensions with local
// symbols, so a plain lookup would not see it); a program that has the
// package linked in provides it from its own symbols. Looking it up rather
// than linking the library keeps a second copy of the package, with a
// registry of its own, from being loaded.
SqlAddHandler
Sqs_FindAddHandler(Tcl_Interp *interp)
{
    void *found = nullptr;
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Obj *loaded = nullptr;
    if (Tcl_EvalEx(interp, "info loaded", -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        loaded = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(loaded);
    }
    Tcl_RestoreInterpState(interp, state);

    Tcl_Size count = 0;
    Tcl_Obj **pairs = nullptr;
    if (loaded != nullptr && Tcl_ListObjGetElements(nullptr, loaded, &count, &pairs) == TCL_OK) {
        for (int i = 0; i < count && found == nullptr; i++) {
            Tcl_Size words = 0;
            Tcl_Obj **pair = nullptr;
            if (Tcl_ListObjGetElements(nullptr, pairs[i], &words, &pair) != TCL_OK || words != 2 ||
                std::strcmp(Tcl_GetString(pair[1]), "Thread") != 0 ||
                Tcl_GetCharLength(pair[0]) == 0) {
                continue;
            }
            // The reference taken here is kept: the package stays loaded.
            void *library = dlopen(Tcl_GetString(pair[0]), RTLD_NOW | RTLD_NOLOAD);
            if (library != nullptr) {
                found = dlsym(library, "Sv_AddStoreHandler");
            }
        }
    }
    if (loaded != nullptr) {
        Tcl_DecrRefCount(loaded);
    }
    if (found == nullptr) {
        found = dlsym(RTLD_DEFAULT, "Sv_AddStoreHandler");
    }
    return reinterpret_cast<SqlAddHandler>(found);
}

// Registers the handler once per process; TCL_ERROR with a message when the
// Thread package's registration entry cannot be found. The lookup runs a
// script, so it is done before taking the lock.
int
Sqs_Register(Tcl_Interp *interp)
{
    SqlAddHandler addHandler = Sqs_FindAddHandler(interp);
    if (addHandler == nullptr) {
        Tcl_SetObjResult(
            interp,
            Tcl_NewStringObj("can't find Sv_AddStoreHandler in the loaded Thread package", -1));
        return TCL_ERROR;
    }
    MutexGuard guard(&sqlReadyMutex);
    if (sqlRegistered) {
        return TCL_OK;
    }
    SvStoreHandler handler = {};
    handler.typeName = SQL_TYPE_NAME;
    handler.openStore = Sqs_Open;
    handler.getValue = Sqs_Get;
    handler.putValue = Sqs_Put;
    handler.firstKey = Sqs_First;
    handler.nextKey = Sqs_Next;
    handler.removeKey = Sqs_Remove;
    handler.closeStore = Sqs_Close;
    handler.freeValue = Sqs_FreeValue;
    handler.lastError = Sqs_LastError;
    addHandler(&handler);
    sqlRegistered = true;
    return TCL_OK;
}

// tsv::sqlite::openerror
int
Sqs_OpenErrorObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(Sqs_ThreadData()->openError, -1));
    return TCL_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
Tsvsqlite_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, TCL_VERSION, 0) == nullptr ||
        Tcl_PkgRequire(interp, "Thread", "2.6", 0) == nullptr || Sqs_Register(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::tsv::sqlite::openerror", Sqs_OpenErrorObjCmd, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "tsv::sqlite", TSVSQLITE_VERSION);
}
