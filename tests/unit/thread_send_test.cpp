// Remote errors handed to a waiting interpreter, and sends to a thread whose
// main interpreter was deleted while the thread lives on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "threads/threads_int.h"
#include "unit.h"

namespace {

struct RemoteErrorCase {
    const char *code;      // errorCode text, or null
    const char *info;      // errorInfo text, or null
    const char *wantCode;  // lindex $errorCode 0
    int wantCodeWords;     // llength $errorCode
    const char *wantInfoStart;
};

TEST(RemoteError, CodeWordForWordAndTraceOnce)
{
    const RemoteErrorCase cases[] = {
        {"POSIX ENOENT {no such file or directory}", "boom\n    while executing\n\"x\"", "POSIX", 3,
         "boom\n    while executing\n\"x\"\n    invoked from within"},
        {"THREAD", "", "THREAD", 1, "boom\n    while executing"},
        {nullptr, nullptr, "NONE", 1, "boom\n    while executing"},
    };
    Tcl_Interp *interp = unitInterp;
    for (const RemoteErrorCase &c : cases) {
        Tcl_CreateObjCommand(
            interp, "remoteFail",
            [](ClientData data, Tcl_Interp *ip, int, Tcl_Obj *const[]) -> int {
                auto *rc = static_cast<const RemoteErrorCase *>(data);
                Thr_SetRemoteError(ip, "boom", rc->code, rc->info);
                return TCL_ERROR;
            },
            const_cast<RemoteErrorCase *>(&c), nullptr);
        int code = TCL_OK;
        std::string got = Eval(interp,
                               "list [catch {remoteFail} m o] $m [lindex [dict get $o -errorcode] 0]"
                               " [llength [dict get $o -errorcode]] [dict get $o -errorinfo]"
                               " [expr {[dict get $o -errorcode] eq $::errorCode}]",
                               &code);
        ASSERT_EQ(code, TCL_OK) << got;
        Tcl_Obj *list = Tcl_GetObjResult(interp);
        Tcl_Obj **items = nullptr;
        Tcl_Size count = 0;
        ASSERT_EQ(Tcl_ListObjGetElements(interp, list, &count, &items), TCL_OK);
        ASSERT_EQ(count, 6);
        EXPECT_STREQ(Tcl_GetString(items[0]), "1");
        EXPECT_STREQ(Tcl_GetString(items[1]), "boom");
        EXPECT_STREQ(Tcl_GetString(items[2]), c.wantCode);
        EXPECT_EQ(std::stoi(Tcl_GetString(items[3])), c.wantCodeWords);
        std::string info = Tcl_GetString(items[4]);
        EXPECT_EQ(info.rfind(c.wantInfoStart, 0), 0u) << info;
        EXPECT_EQ(info.find("boom", 1), std::string::npos) << "message repeated: " << info;
        EXPECT_STREQ(Tcl_GetString(items[5]), "1");
    }
    Tcl_DeleteCommand(interp, "remoteFail");
}

// A foreign thread registers through its first interpreter, deletes it and
// keeps serving events; later a second interpreter takes over.
TEST(DeletedInterp, SendsAreAnsweredThenServedByTheNextInterp)
{
    std::atomic<int> phase{0};
    std::atomic<bool> stop{false};
    std::string handle;
    std::thread worker([&] {
        Tcl_Interp *first = Tcl_CreateInterp();
        Thread_Init(first);
        handle = Eval(first, "thread::id");
        Tcl_DeleteInterp(first);
        phase = 1;
        WaitFor([&] {
            Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
            return phase.load() >= 2;
        });
        Tcl_Interp *second = Tcl_CreateInterp();
        Thread_Init(second);
        Eval(second, "set ::who second; thread::id");
        phase = 3;
        WaitFor([&] {
            Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
            return stop.load();
        });
        Tcl_DeleteInterp(second);
        Tcl_FinalizeThread();
    });
    if (!WaitFor([&] { return phase.load() >= 1; })) {
        phase = 3;
        stop = true;
        worker.join();
        FAIL() << "worker did not start";
    }
    Tcl_Interp *interp = unitInterp;
    Tcl_SetVar(interp, "target", handle.c_str(), TCL_GLOBAL_ONLY);
    int code = TCL_OK;
    EXPECT_EQ(Eval(interp, "list [catch {thread::send $target {set x 1}} m] $m $::errorCode", &code),
              "1 {no target interp!} THREAD");
    phase = 2;
    EXPECT_TRUE(WaitFor([&] { return phase.load() >= 3; }));
    EXPECT_EQ(Eval(interp, "thread::send $target {set ::who}", &code), "second");
    EXPECT_EQ(code, TCL_OK);
    stop = true;
    worker.join();
    EXPECT_EQ(Eval(interp, "thread::exists $target"), "0");
}

// An asynchronous send with a result variable holds the sending interpreter
// until its reply comes home. When the sent script ends the target thread,
// no reply is made, but the hold must still be given back: otherwise the
// sending interpreter is never freed once deleted.
TEST(DroppedReply, WorkThatEndsTheTargetReleasesTheSender)
{
    std::atomic<bool> freed{false};
    std::string got;
    std::thread origin([&] {
        Tcl_Interp *interp = Tcl_CreateInterp();
        Thread_Init(interp);
        Tcl_CallWhenDeleted(
            interp,
            [](ClientData data, Tcl_Interp *) { static_cast<std::atomic<bool> *>(data)->store(true); },
            &freed);
        got = Eval(interp, "set t [thread::create -joinable]\n"
                           "thread::send -async $t thread::exit var\n"
                           "thread::join $t");
        // The thread's exit comes before the join returns; serve what it
        // sent back.
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        }
        Tcl_DeleteInterp(interp);
        Tcl_FinalizeThread();
    });
    origin.join();
    EXPECT_EQ(got, "666");
    EXPECT_TRUE(freed.load()) << "the sending interpreter is still held";
}

} // namespace
