// Declarations shared by the native half of tpool::redis: the connection
// command (redis_conn.cpp), the subscriber (redis_subscribe.cpp) and the
// process-wide registries both use. Every registry lock here is a leaf: no
// Tcl call and no other lock is taken while one is held.
#ifndef TPOOL_REDIS_INT_H
#define TPOOL_REDIS_INT_H

#include <hiredis/hiredis.h>
#include <tcl.h>

#include <string>

#include "common/tcl_compat.h"

// Where a connection goes and how it proves itself; "secret" is the key of
// a password kept by Rds_KeepSecret, or empty.
struct Rds_Target {
    std::string host;
    int port = 0;
    int timeoutMs = 0; // connect and command limit; 0: none for commands
    std::string secret;
};

// "host:port", the address as every message names it.
std::string Rds_Address(const Rds_Target &target);

// The password kept under key, in out; false when the key names none.
bool Rds_LookupSecret(const std::string &key, std::string *out);

// Opens a connection to target, sends AUTH when it carries a password, and
// sets the command limit. On failure returns nullptr with the reason in
// *error (which never holds the password).
redisContext *Rds_Open(const Rds_Target &target, std::string *error);

// A reply as a Tcl value: strings and statuses as text, integers as
// integers, arrays as lists, nil as the empty string.
Tcl_Obj *Rds_ReplyObj(const redisReply *reply);

// Registers the commands of each file in interp.
int Rds_ConnInit(Tcl_Interp *interp);
int Rds_SubscribeInit(Tcl_Interp *interp);

#endif
