// The connection command of tpool::redis: "::tpool::redis::_connect host
// port ms ?secret?" opens one hiredis connection owned by the calling
// thread, reached through a command (call, timeout, token, close). Passwords
// are kept in a process-wide table under rdsSecretMutex, so that scripts
// handed to other threads carry a key instead; rdsFdMutex guards the table
// of open sockets that _interrupt shuts down from any thread. Both are
// leaves.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <vector>

#include "common/lock.h"
#include "redis_int.h"

namespace {

Thr_Mutex rdsSecretMutex;
std::map<std::string, std::string> *rdsSecrets GUARDED_BY(rdsSecretMutex) = nullptr;
// Incremented before use, so the first key is "secret1". Numbers are not handed out again after a
// key is forgotten, so an old key cannot come to name a newer password.
long rdsSecretNext GUARDED_BY(rdsSecretMutex) = 0;

// Socket of each open connection by its token, for _interrupt.
Thr_Mutex rdsFdMutex;
std::map<long, int> *rdsFds GUARDED_BY(rdsFdMutex) = nullptr;
// Atomic because any thread may open a connection. The first token is 1, and tokens are unique
// across the process, which lets one table serve every interpreter.
std::atomic<long> rdsTokenNext{0};

// State behind one connection command, used by the thread that owns the command. Other threads
// reach the connection only through its token in rdsFds, not through this record.
struct Rds_Conn {
    Rds_Target target;
    redisContext *ctx = nullptr; // nullptr once the connection broke
    // Limit for commands, in ms. It starts equal to target.timeoutMs, which keeps governing the
    // connect step after "timeout" changes this one.
    int commandMs = 0;
    // Key in rdsFds and suffix of the command name. It survives a reconnect, so a token given to
    // another thread stays valid when the socket behind it changes.
    long token = 0;
};

// Records fd as the current socket of token, replacing an earlier one; a negative fd removes the
// entry, and removing an absent token does nothing.
void
Rds_PublishFd(long token, int fd)
{
    MutexGuard guard(&rdsFdMutex);
    if (rdsFds == nullptr) {
        rdsFds = new std::map<long, int>();
    }
    if (fd < 0) {
        rdsFds->erase(token);
    } else {
        (*rdsFds)[token] = fd;
    }
}

// Drops a broken or finished connection; the socket leaves the table first,
// so that no _interrupt can reach a descriptor number used again.
void
Rds_Drop(Rds_Conn *conn)
{
    if (conn->ctx != nullptr) {
        Rds_PublishFd(conn->token, -1);
        redisFree(conn->ctx);
        conn->ctx = nullptr;
    }
}

// Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. 0 gives {0, 0},
// which as a socket timeout means no limit.
struct timeval
Rds_TimeVal(int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Leaves message as the result and {REDIS kind detail} as the errorCode, so that scripts can tell
// CONNECT, IO and REPLY failures apart without parsing text.
void
Rds_SetError(Tcl_Interp *interp, const std::string &message, const char *kind,
             const std::string &detail)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
    Tcl_SetErrorCode(interp, "REDIS", kind, detail.c_str(), nullptr);
}

// Serves both the first open and the reopening after a loss. On failure conn->ctx stays nullptr,
// so a later call can try again.
int
Rds_Reopen(Tcl_Interp *interp, Rds_Conn *conn)
{
    std::string error;
    conn->ctx = Rds_Open(conn->target, &error);
    if (conn->ctx == nullptr) {
        Rds_SetError(interp, error, "CONNECT", Rds_Address(conn->target));
        return TCL_ERROR;
    }
    // Rds_Open has set the limit from target.timeoutMs. If "timeout" chose another, it must be
    // applied again: with 5000 in the target and 0 in commandMs, this lifts the 5 s limit.
    if (conn->commandMs != conn->target.timeoutMs) {
        redisSetTimeout(conn->ctx, Rds_TimeVal(conn->commandMs));
    }
    // Published only after connecting and the first command have succeeded, so until then
    // _interrupt finds no socket under this token.
    Rds_PublishFd(conn->token, conn->ctx->fd);
    return TCL_OK;
}

// $conn call word ...: sends one command and returns its reply. A broken
// connection is opened again first, so that a caller retries by calling.
int
Rds_Call(Tcl_Interp *interp, Rds_Conn *conn, int objc, Tcl_Obj *const objv[])
{
    if (conn->ctx == nullptr && Rds_Reopen(interp, conn) != TCL_OK) {
        return TCL_ERROR;
    }
    std::vector<const char *> argv(objc);
    std::vector<size_t> lengths(objc);
    // The pointers borrow the string representations of the Tcl values, which the caller keeps
    // alive during the call. Explicit lengths keep a word with spaces a single Redis argument.
    for (int i = 0; i < objc; i++) {
        Tcl_Size length = 0;
        argv[i] = Tcl_GetStringFromObj(objv[i], &length);
        lengths[i] = static_cast<size_t>(length);
    }
    auto *reply = static_cast<redisReply *>(
        redisCommandArgv(conn->ctx, objc, argv.data(), lengths.data()));
    // No reply means the stream is unusable, for example after a timeout or a shutdown by
    // _interrupt. The command is not sent again here, since Redis may already have executed it.
    if (reply == nullptr) {
        // Copied before Rds_Drop, which frees the context that holds errstr.
        std::string why = conn->ctx->errstr[0] ? conn->ctx->errstr : "connection closed";
        Rds_Drop(conn);
        Rds_SetError(interp, "lost connection to Redis at " + Rds_Address(conn->target) + ": " + why,
                     "IO", Rds_Address(conn->target));
        return TCL_ERROR;
    }
    int code = TCL_OK;
    if (reply->type == REDIS_REPLY_ERROR) {
        std::string text(reply->str, reply->len);
        // The first word of an error is its Redis code: "WRONGTYPE Operation against ..." gives
        // WRONGTYPE. Without a space find returns npos, and the whole text is taken.
        std::string word = text.substr(0, text.find(' '));
        if (word == "NOAUTH") {
            text = "Redis at " + Rds_Address(conn->target) + " needs a password (-password)";
        }
        Rds_SetError(interp, text, "REPLY", word);
        code = TCL_ERROR;
    } else {
        Tcl_SetObjResult(interp, Rds_ReplyObj(reply));
    }
    freeReplyObject(reply);
    return code;
}

int
Rds_ConnObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *conn = static_cast<Rds_Conn *>(data);
    static const char *const words[] = {"call", "close", "timeout", "token", nullptr};
    enum { CALL, CLOSE, TIMEOUT, TOKEN };
    int index = 0;
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "call|close|timeout|token ?arg ...?");
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[1], words, "subcommand", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (index) {
    case CALL:
        if (objc < 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "word ?word ...?");
            return TCL_ERROR;
        }
        return Rds_Call(interp, conn, objc - 2, objv + 2);
    case CLOSE:
        // Looking the command up through objv[0] works after a rename too. The deletion runs
        // Rds_ConnDelete, which frees conn, so conn must not be touched afterwards.
        Tcl_DeleteCommandFromToken(interp, Tcl_GetCommandFromObj(interp, objv[0]));
        return TCL_OK;
    case TIMEOUT: {
        int ms = 0;
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "ms");
            return TCL_ERROR;
        }
        if (Tcl_GetIntFromObj(interp, objv[2], &ms) != TCL_OK) {
            return TCL_ERROR;
        }
        if (ms < 0) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("the limit must be 0 or more ms", -1));
            return TCL_ERROR;
        }
        // Kept even while the connection is broken; Rds_Reopen then applies it to the next socket.
        conn->commandMs = ms;
        if (conn->ctx != nullptr) {
            redisSetTimeout(conn->ctx, Rds_TimeVal(ms));
        }
        return TCL_OK;
    }
    case TOKEN:
        Tcl_SetObjResult(interp, Tcl_NewWideIntObj(conn->token));
        return TCL_OK;
    }
    return TCL_OK;
}

// Delete callback of the command, run for "close" as well as when the command or its interpreter
// is deleted; the one place that frees a connection once its command exists.
void
Rds_ConnDelete(ClientData data)
{
    auto *conn = static_cast<Rds_Conn *>(data);
    Rds_Drop(conn);
    delete conn;
}

// _connect host port ms ?secret?
int
Rds_ConnectObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 4 && objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "host port ms ?secret?");
        return TCL_ERROR;
    }
    auto *conn = new Rds_Conn();
    conn->target.host = Tcl_GetString(objv[1]);
    if (Tcl_GetIntFromObj(interp, objv[2], &conn->target.port) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[3], &conn->target.timeoutMs) != TCL_OK) {
        delete conn;
        return TCL_ERROR;
    }
    if (objc == 5) {
        conn->target.secret = Tcl_GetString(objv[4]);
    }
    conn->commandMs = conn->target.timeoutMs;
    // Must be set before Rds_Reopen, which publishes the socket under it.
    conn->token = ++rdsTokenNext;
    if (Rds_Reopen(interp, conn) != TCL_OK) {
        delete conn;
        return TCL_ERROR;
    }
    char name[64];
    std::snprintf(name, sizeof name, "::tpool::redis::_conn%ld", conn->token);
    // From here the command owns conn; before this point each error path deletes it by hand.
    Tcl_CreateObjCommand(interp, name, Rds_ConnObjCmd, conn, Rds_ConnDelete);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

// _interrupt token: shuts the socket down under whatever the owner is
// blocked in; its call fails at once and the next call connects again.
int
Rds_InterruptObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tcl_WideInt token = 0;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "token");
        return TCL_ERROR;
    }
    if (Tcl_GetWideIntFromObj(interp, objv[1], &token) != TCL_OK) {
        return TCL_ERROR;
    }
    // Held across the shutdown as well as the lookup. Rds_Drop needs the same lock to remove the
    // entry before it closes the socket, so the descriptor found here still belongs to that
    // connection.
    MutexGuard guard(&rdsFdMutex);
    if (rdsFds != nullptr) {
        auto it = rdsFds->find(static_cast<long>(token));
        if (it != rdsFds->end()) {
            // Shuts down without closing, because the descriptor remains the property of the
            // owner's hiredis context. An unknown token is ignored and still gives TCL_OK.
            shutdown(it->second, SHUT_RDWR);
        }
    }
    return TCL_OK;
}

// _secret password: keeps it and returns its key. _forget key drops it.
int
Rds_SecretObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "password");
        return TCL_ERROR;
    }
    std::string key;
    {
        MutexGuard guard(&rdsSecretMutex);
        if (rdsSecrets == nullptr) {
            rdsSecrets = new std::map<std::string, std::string>();
        }
        key = "secret" + std::to_string(++rdsSecretNext);
        (*rdsSecrets)[key] = Tcl_GetString(objv[1]);
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(key.c_str(), -1));
    return TCL_OK;
}

// An unknown key is no error. Connections already open go on working, but one that breaks later
// cannot reopen, because Rds_Open looks the password up each time.
int
Rds_ForgetObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "key");
        return TCL_ERROR;
    }
    MutexGuard guard(&rdsSecretMutex);
    if (rdsSecrets != nullptr) {
        rdsSecrets->erase(Tcl_GetString(objv[1]));
    }
    return TCL_OK;
}

} // namespace

std::string
Rds_Address(const Rds_Target &target)
{
    return target.host + ":" + std::to_string(target.port);
}

// Copies the password out under the lock, so the caller's string outlives a concurrent _forget.
// *out is left unchanged when the result is false.
bool
Rds_LookupSecret(const std::string &key, std::string *out)
{
    MutexGuard guard(&rdsSecretMutex);
    if (rdsSecrets == nullptr) {
        return false;
    }
    auto it = rdsSecrets->find(key);
    if (it == rdsSecrets->end()) {
        return false;
    }
    *out = it->second;
    return true;
}

// The caller owns the returned context and must redisFree it. Each failure after connecting frees
// it here, so nullptr leaves nothing to clean up.
redisContext *
Rds_Open(const Rds_Target &target, std::string *error)
{
    std::string address = Rds_Address(target);
    redisContext *ctx = target.timeoutMs > 0
                            ? redisConnectWithTimeout(target.host.c_str(), target.port,
                                                      Rds_TimeVal(target.timeoutMs))
                            : redisConnect(target.host.c_str(), target.port);
    // hiredis reports a failed connect through err in a context that still has to be freed; a null
    // context means that allocation failed.
    if (ctx == nullptr || ctx->err) {
        *error = "can not connect to Redis at " + address + ": " +
                 (ctx != nullptr ? ctx->errstr : "out of memory");
        if (ctx != nullptr) {
            redisFree(ctx);
        }
        return nullptr;
    }
    // The connect limit does not cover later reads and writes, so it is set again for them, before
    // the first command can block.
    if (target.timeoutMs > 0) {
        redisSetTimeout(ctx, Rds_TimeVal(target.timeoutMs));
    }
    // A first command proves a Redis server answers: AUTH when there is a
    // password, PING otherwise (which also finds a server that wants one).
    std::string password;
    redisReply *reply = nullptr;
    if (!target.secret.empty()) {
        if (!Rds_LookupSecret(target.secret, &password)) {
            *error = "the password of Redis at " + address + " is no longer known";
            redisFree(ctx);
            return nullptr;
        }
        const char *argv[] = {"AUTH", password.c_str()};
        size_t lengths[] = {4, password.size()};
        reply = static_cast<redisReply *>(redisCommandArgv(ctx, 2, argv, lengths));
    } else {
        reply = static_cast<redisReply *>(redisCommand(ctx, "PING"));
    }
    if (reply == nullptr) {
        *error = "can not connect to Redis at " + address + ": " +
                 (ctx->errstr[0] ? ctx->errstr : "connection closed");
        redisFree(ctx);
        return nullptr;
    }
    bool refused = reply->type == REDIS_REPLY_ERROR;
    // Evaluated before the reply is freed. The length test keeps the six-character copy, the size
    // of "NOAUTH", within the reply text.
    bool needsPassword = refused && reply->len >= 6 && std::string(reply->str, 6) == "NOAUTH";
    freeReplyObject(reply);
    if (refused) {
        *error = needsPassword ? "Redis at " + address + " needs a password (-password)"
                               : "Redis at " + address + " refused the password";
        redisFree(ctx);
        return nullptr;
    }
    return ctx;
}

// Recurses into arrays, so nesting is kept: the integer 1, a nil and the string "a b" become the
// list {1 {} {a b}}. A nil and an empty string look the same to the script. The reply stays the
// caller's to free.
Tcl_Obj *
Rds_ReplyObj(const redisReply *reply)
{
    switch (reply->type) {
    case REDIS_REPLY_INTEGER:
        return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(reply->integer));
    case REDIS_REPLY_NIL:
        return Tcl_NewObj();
    case REDIS_REPLY_ARRAY: {
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        for (size_t i = 0; i < reply->elements; i++) {
            Tcl_ListObjAppendElement(nullptr, list, Rds_ReplyObj(reply->element[i]));
        }
        return list;
    }
    default:
        if (reply->str == nullptr) {
            return Tcl_NewObj();
        }
        return Tcl_NewStringObj(reply->str, static_cast<Tcl_Size>(reply->len));
    }
}

// The commands carry no client data: secrets and sockets live in the process-wide tables, so a key
// or token obtained in one interpreter works in another.
int
Rds_ConnInit(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "::tpool::redis::_connect", Rds_ConnectObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::tpool::redis::_interrupt", Rds_InterruptObjCmd, nullptr,
                         nullptr);
    Tcl_CreateObjCommand(interp, "::tpool::redis::_secret", Rds_SecretObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::tpool::redis::_forget", Rds_ForgetObjCmd, nullptr, nullptr);
    return TCL_OK;
}
