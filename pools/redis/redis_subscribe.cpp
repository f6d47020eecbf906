// The subscriber of tpool::redis: "::tpool::redis::_subscribe host port ms
// ?secret? channel callback" subscribes a connection of its own to channel
// and hands it to a reader thread, which sleeps in poll() until Redis sends;
// each message becomes an event of the subscribing thread, which calls
// "callback message payload", and a lost connection one "callback lost
// reason". No lock: the reader owns the connection until it is joined, and
// talks to the owner only through Tcl's event queue.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/lock.h"
#include "redis_int.h"

namespace {

struct Rds_Sub {
    Rds_Target target;
    redisContext *ctx = nullptr; // the reader's from its start to its join
    Tcl_Interp *interp = nullptr;
    Tcl_Obj *callback = nullptr;
    Tcl_ThreadId owner = nullptr;
    Tcl_ThreadId reader = nullptr;
    int wake[2] = {-1, -1}; // written to once, by the owner, to stop the reader
};

struct Rds_SubEvent {
    Tcl_Event header;
    Rds_Sub *sub;
    const char *kind; // "message" or "lost"
    char *text;       // Tcl_Alloc'ed payload or reason
    Tcl_Size length;
};

std::atomic<long> rdsSubNext{0};

void
Rds_FreeEventText(Rds_SubEvent *event)
{
    if (event->text != nullptr) {
        Tcl_Free(event->text);
        event->text = nullptr;
    }
}

// Runs in the owner thread. Everything is read out of the event before the
// callback runs: the callback may close the subscriber, which deletes this
// very event from the queue.
int
Rds_SubEventProc(Tcl_Event *header, int)
{
    auto *event = reinterpret_cast<Rds_SubEvent *>(header);
    Rds_Sub *sub = event->sub;
    Tcl_Interp *interp = sub->interp;
    Tcl_Obj *command = Tcl_DuplicateObj(sub->callback);
    Tcl_IncrRefCount(command);
    Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(event->kind, -1));
    Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(event->text, event->length));
    Rds_FreeEventText(event);
    Tcl_Preserve(interp);
    int code = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
    if (code != TCL_OK) {
        Tcl_BackgroundException(interp, code);
    }
    Tcl_Release(interp);
    Tcl_DecrRefCount(command);
    return 1;
}

int
Rds_SubEventOf(Tcl_Event *header, ClientData data)
{
    if (header->proc != Rds_SubEventProc) {
        return 0;
    }
    auto *event = reinterpret_cast<Rds_SubEvent *>(header);
    if (event->sub != data) {
        return 0;
    }
    Rds_FreeEventText(event);
    return 1;
}

void
Rds_QueueEvent(Rds_Sub *sub, const char *kind, const char *text, size_t length)
{
    auto *event = Thr_Alloc<Rds_SubEvent>(sizeof(Rds_SubEvent));
    event->header.proc = Rds_SubEventProc;
    event->header.nextPtr = nullptr;
    event->sub = sub;
    event->kind = kind;
    event->length = static_cast<Tcl_Size>(length);
    event->text = Thr_Alloc(static_cast<size_t>(length) + 1);
    std::memcpy(event->text, text, length);
    event->text[length] = '\0';
    Tcl_ThreadQueueEvent(sub->owner, &event->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(sub->owner);
}

void
Rds_QueueLost(Rds_Sub *sub)
{
    std::string reason = "lost connection to Redis at " + Rds_Address(sub->target) + ": " +
                         (sub->ctx->errstr[0] ? sub->ctx->errstr : "connection closed");
    Rds_QueueEvent(sub, "lost", reason.data(), reason.size());
}

// Hands on every complete reply in the connection's buffer; false once the
// stream is broken (the owner has been told).
bool
Rds_DrainReplies(Rds_Sub *sub)
{
    for (;;) {
        void *raw = nullptr;
        if (redisGetReplyFromReader(sub->ctx, &raw) != REDIS_OK) {
            Rds_QueueLost(sub);
            return false;
        }
        if (raw == nullptr) {
            return true;
        }
        auto *reply = static_cast<redisReply *>(raw);
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
            reply->element[0]->type == REDIS_REPLY_STRING &&
            std::strcmp(reply->element[0]->str, "message") == 0 &&
            reply->element[2]->type == REDIS_REPLY_STRING) {
            Rds_QueueEvent(sub, "message", reply->element[2]->str, reply->element[2]->len);
        }
        freeReplyObject(reply);
    }
}

// The reader: wakes for data from Redis or for the owner's stop byte.
Tcl_ThreadCreateType
Rds_ReaderMain(ClientData data)
{
    auto *sub = static_cast<Rds_Sub *>(data);
    while (Rds_DrainReplies(sub)) {
        struct pollfd fds[2] = {{sub->ctx->fd, POLLIN, 0}, {sub->wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue; // EINTR
        }
        if (fds[1].revents != 0) {
            break;
        }
        if (fds[0].revents != 0 && redisBufferRead(sub->ctx) != REDIS_OK) {
            Rds_QueueLost(sub);
            break;
        }
    }
    Tcl_FinalizeThread();
    TCL_THREAD_CREATE_RETURN;
}

int
Rds_SubObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2 || std::strcmp(Tcl_GetString(objv[1]), "close") != 0) {
        Tcl_WrongNumArgs(interp, 1, objv, "close");
        return TCL_ERROR;
    }
    Tcl_DeleteCommandFromToken(interp, Tcl_GetCommandFromObj(interp, objv[0]));
    return TCL_OK;
}

void
Rds_SubDelete(ClientData data)
{
    auto *sub = static_cast<Rds_Sub *>(data);
    char byte = 1;
    if (write(sub->wake[1], &byte, 1) < 0) {
        // The pipe cannot be full or closed here; the join below still ends
        // once the reader sees its connection close.
        shutdown(sub->ctx->fd, SHUT_RDWR);
    }
    int status = 0;
    Tcl_JoinThread(sub->reader, &status);
    // Events queued before the join and not yet served would name a freed
    // subscriber.
    Tcl_DeleteEvents(Rds_SubEventOf, sub);
    close(sub->wake[0]);
    close(sub->wake[1]);
    redisFree(sub->ctx);
    Tcl_DecrRefCount(sub->callback);
    delete sub;
}

// _subscribe host port ms ?secret? channel callback
int
Rds_SubscribeObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 6 && objc != 7) {
        Tcl_WrongNumArgs(interp, 1, objv, "host port ms ?secret? channel callback");
        return TCL_ERROR;
    }
    Rds_Target target;
    target.host = Tcl_GetString(objv[1]);
    if (Tcl_GetIntFromObj(interp, objv[2], &target.port) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[3], &target.timeoutMs) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc == 7) {
        target.secret = Tcl_GetString(objv[4]);
    }
    std::string error;
    redisContext *ctx = Rds_Open(target, &error);
    if (ctx == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(error.c_str(), -1));
        Tcl_SetErrorCode(interp, "REDIS", "CONNECT", Rds_Address(target).c_str(), nullptr);
        return TCL_ERROR;
    }
    // The subscription is confirmed before this returns, so that nothing
    // published after it is missed.
    Tcl_Obj *channel = objv[objc - 2];
    Tcl_Size length = 0;
    const char *channelText = Tcl_GetStringFromObj(channel, &length);
    const char *argv[] = {"SUBSCRIBE", channelText};
    size_t lengths[] = {9, static_cast<size_t>(length)};
    auto *reply = static_cast<redisReply *>(redisCommandArgv(ctx, 2, argv, lengths));
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
        std::string why = reply != nullptr ? std::string(reply->str ? reply->str : "bad reply")
                                           : std::string(ctx->errstr);
        if (reply != nullptr) {
            freeReplyObject(reply);
        }
        redisFree(ctx);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                     ("can not subscribe at Redis at " + Rds_Address(target) +
                                      ": " + why).c_str(), -1));
        Tcl_SetErrorCode(interp, "REDIS", "IO", Rds_Address(target).c_str(), nullptr);
        return TCL_ERROR;
    }
    freeReplyObject(reply);
    struct timeval none = {0, 0};
    redisSetTimeout(ctx, none);

    auto *sub = new Rds_Sub();
    if (pipe(sub->wake) != 0) {
        delete sub;
        redisFree(ctx);
        Tcl_SetObjResult(interp, Tcl_NewStringObj("can not create a pipe", -1));
        return TCL_ERROR;
    }
    sub->target = target;
    sub->ctx = ctx;
    sub->interp = interp;
    sub->callback = objv[objc - 1];
    Tcl_IncrRefCount(sub->callback);
    sub->owner = Tcl_GetCurrentThread();
    Thr_PrepareEventQueue();
    if (Tcl_CreateThread(&sub->reader, Rds_ReaderMain, sub, TCL_THREAD_STACK_DEFAULT,
                         TCL_THREAD_JOINABLE) != TCL_OK) {
        close(sub->wake[0]);
        close(sub->wake[1]);
        redisFree(ctx);
        Tcl_DecrRefCount(sub->callback);
        delete sub;
        Tcl_SetObjResult(interp, Tcl_NewStringObj("can't create a new thread", -1));
        return TCL_ERROR;
    }
    char name[64];
    std::snprintf(name, sizeof name, "::tpool::redis::_sub%ld", ++rdsSubNext);
    Tcl_CreateObjCommand(interp, name, Rds_SubObjCmd, sub, Rds_SubDelete);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

} // namespace

int
Rds_SubscribeInit(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "::tpool::redis::_subscribe", Rds_SubscribeObjCmd, nullptr,
                         nullptr);
    return TCL_OK;
}
