// Channel moves driven from C: channels of a small in-memory type whose
// names the test chooses (so two threads can hold channels of one name),
// which count their closes and report when they are cut from a thread.
#include <tcl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "threadpkg.h"
#include "threads/thread_channels.h"
#include "threads/threads_int.h"
#include "unit.h"

namespace {

using namespace std::chrono_literals;

// A flag one thread raises and others wait for, with a time limit.
struct Flag {
    std::mutex mutex;
    std::condition_variable changed;
    bool raised = false;

    void Raise()
    {
        std::lock_guard<std::mutex> lock(mutex);
        raised = true;
        changed.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return raised; });
    }
};

struct MemChannel {
    std::string data;
    size_t pos = 0;
    std::atomic<int> *closes;
    // Raised by the thread-action procedure when the channel leaves a
    // thread. A transfer cuts its channel with registryLock held, after it
    // found the target, so a target that sees it knows that the transfer
    // event is queued before anything the target does under registryLock.
    Flag *cut;
};

int
MemClose(ClientData instance, Tcl_Interp *, int flags)
{
    if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) {
        return EINVAL;
    }
    auto *mem = static_cast<MemChannel *>(instance);
    mem->closes->fetch_add(1);
    delete mem;
    return 0;
}

int
MemInput(ClientData instance, char *buf, int size, int *)
{
    auto *mem = static_cast<MemChannel *>(instance);
    size_t n = std::min(static_cast<size_t>(size), mem->data.size() - mem->pos);
    std::memcpy(buf, mem->data.data() + mem->pos, n);
    mem->pos += n;
    return static_cast<int>(n);
}

int
MemOutput(ClientData, const char *, int, int *errorCode)
{
    *errorCode = EINVAL;
    return -1;
}

void
MemWatch(ClientData, int)
{
}

int
MemHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

void
MemThreadAction(ClientData instance, int action)
{
    auto *mem = static_cast<MemChannel *>(instance);
    if (action == TCL_CHANNEL_THREAD_REMOVE && mem->cut != nullptr) {
        mem->cut->Raise();
    }
}

Tcl_ChannelType memType = {
    .typeName = "memtest",
    .version = TCL_CHANNEL_VERSION_5,
    .closeProc = TCL_CLOSE2PROC,
    .inputProc = MemInput,
    .outputProc = MemOutput,
    .seekProc = nullptr,
    .setOptionProc = nullptr,
    .getOptionProc = nullptr,
    .watchProc = MemWatch,
    .getHandleProc = MemHandle,
    .close2Proc = MemClose,
    .blockModeProc = nullptr,
    .flushProc = nullptr,
    .handlerProc = nullptr,
    .wideSeekProc = nullptr,
    .threadActionProc = MemThreadAction,
    .truncateProc = nullptr,
};

// A readable channel called name holding data, in the calling thread,
// registered in interp unless interp is null.
Tcl_Channel
MakeChannel(Tcl_Interp *interp, const char *name, const char *data, std::atomic<int> *closes,
            Flag *cut = nullptr)
{
    auto *mem = new MemChannel{data, 0, closes, cut};
    Tcl_Channel chan = Tcl_CreateChannel(&memType, name, mem, TCL_READABLE);
    if (interp != nullptr) {
        Tcl_RegisterChannel(interp, chan);
    }
    return chan;
}

// A thread with its own interpreter and the package, registered, that runs
// body(interp) and then ends the way a Tcl thread does (exit handlers run).
class TargetThread {
  public:
    explicit TargetThread(std::function<void(Tcl_Interp *)> body)
    {
        thread_ = std::thread([this, body] {
            Tcl_Interp *interp = Tcl_CreateInterp();
            Thread_Init(interp);
            std::string handle = Eval(interp, "thread::id");
            id_ = Tcl_GetCurrentThread();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle_ = handle;
                changed_.notify_all();
            }
            Tcl_Preserve(interp);
            body(interp); // may delete the interpreter
            if (!Tcl_InterpDeleted(interp)) {
                Tcl_DeleteInterp(interp);
            }
            Tcl_Release(interp);
            Tcl_FinalizeThread();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !handle_.empty(); }); // set before body runs
    }
    ~TargetThread() { thread_.join(); }

    const std::string &Handle() const { return handle_; }
    Tcl_ThreadId Id() const { return id_; }

  private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string handle_;
    Tcl_ThreadId id_ = nullptr;
};

// Serves events in the calling thread until a StopEvent arrives.
thread_local bool stopServing = false;

int
StopProc(Tcl_Event *, int)
{
    stopServing = true;
    return 1;
}

void
ServeUntilStopped()
{
    stopServing = false;
    while (!stopServing) {
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
    }
}

void
Stop(Tcl_ThreadId id)
{
    auto *event = reinterpret_cast<Tcl_Event *>(Tcl_Alloc(sizeof(Tcl_Event)));
    event->proc = StopProc;
    event->nextPtr = nullptr;
    Tcl_ThreadQueueEvent(id, event, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(id);
}

// Reads a line of chan and closes it, in interp.
std::string
ReadAndClose(Tcl_Interp *interp, const char *name)
{
    std::string line = Eval(interp, std::string("gets ") + name);
    int code;
    std::string closed = Eval(interp, std::string("close ") + name, &code);
    return code == TCL_OK ? line : "close failed: " + closed;
}

} // namespace

// Channels that the calling interpreter does not hold are refused by every
// operation, and stay open and usable.
TEST(ChannelMoves, UnregisteredChannelIsRefused)
{
    const std::function<int(Tcl_Channel)> operations[] = {
        [](Tcl_Channel chan) { return Thr_ParkChannel(unitInterp, chan); },
        [](Tcl_Channel chan) { return Thr_MoveChannel(unitInterp, chan, Tcl_GetCurrentThread()); },
        [](Tcl_Channel chan) {
            return Thr_MoveChannel(unitInterp, chan, reinterpret_cast<Tcl_ThreadId>(0x1));
        },
    };
    for (const auto &operation : operations) {
        std::atomic<int> closes{0};
        Tcl_Channel chan = MakeChannel(nullptr, "loose", "data\n", &closes);
        Tcl_ResetResult(unitInterp);
        EXPECT_EQ(operation(chan), TCL_ERROR);
        EXPECT_STREQ(Tcl_GetStringResult(unitInterp), "channel is not registered here");
        EXPECT_TRUE(Tcl_IsChannelExisting("loose"));
        Tcl_DString line;
        Tcl_DStringInit(&line);
        EXPECT_EQ(Tcl_Gets(chan, &line), 4);
        Tcl_DStringFree(&line);
        EXPECT_EQ(Tcl_Close(nullptr, chan), TCL_OK);
        EXPECT_EQ(closes.load(), 1);
    }
}

// A transfer into a thread that has no channel of that name hands it over;
// into one that has, or one whose main interpreter is gone, it fails and the
// channel is usable again in the sender.
TEST(ChannelMoves, TransferTakenOrRefused)
{
    struct Case {
        const char *targetName; // channel the target already holds; null: it
                                // deletes its interpreter instead
        int code;
        const char *result;
        const char *targetSaw; // its "moving" line, then its own channel's
    };
    const Case cases[] = {
        {"other", TCL_OK, "", "sender line / target line"},
        // The target's own "moving" is untouched and is its only one.
        {"moving", TCL_ERROR, "transfer failed: channel already exists in target", "target line / "},
        {nullptr, TCL_ERROR, "transfer failed: target interp missing", ""},
    };
    for (const Case &c : cases) {
        std::atomic<int> senderCloses{0};
        std::atomic<int> targetCloses{0};
        std::string targetSaw;
        {
            TargetThread target([&](Tcl_Interp *interp) {
                if (c.targetName == nullptr) {
                    Tcl_DeleteInterp(interp); // the thread stays registered
                    ServeUntilStopped();
                    return;
                }
                MakeChannel(interp, c.targetName, "target line\n", &targetCloses);
                ServeUntilStopped();
                int code;
                std::string moved = Eval(interp, "gets moving", &code);
                targetSaw = (code == TCL_OK ? moved : "<none>") + " / " +
                            ReadAndClose(interp, c.targetName);
            });
            MakeChannel(unitInterp, "moving", "sender line\n", &senderCloses);
            int code;
            std::string result =
                Eval(unitInterp, "thread::transfer " + target.Handle() + " moving", &code);
            EXPECT_EQ(code, c.code) << c.result;
            EXPECT_EQ(result, c.result);
            if (c.code == TCL_OK) {
                EXPECT_FALSE(Tcl_IsChannelExisting("moving"));
            } else {
                EXPECT_EQ(ReadAndClose(unitInterp, "moving"), "sender line");
            }
            Stop(target.Id());
        } // joins the target, which closes what it holds as it ends
        EXPECT_EQ(targetSaw, c.targetSaw);
        // Closed once: by the target's exit when taken, else by the sender.
        EXPECT_EQ(senderCloses.load(), 1);
        EXPECT_EQ(targetCloses.load(), c.targetName != nullptr ? 1 : 0);
    }
}

namespace {

// Answers, after a time limit, every transfer still waiting for target, so
// that a transfer nobody answers fails the test instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(Tcl_ThreadId target)
    {
        thread_ = std::thread([this, target] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_for(lock, 10s, [this] { return cancelled_; })) {
                fired = true;
                MutexGuard registry(&registryLock);
                Thr_ChannelSweep(target);
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    std::atomic<bool> fired{false};

  private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
};

// test::waitcut: blocks (at most 10 s) until the flag given as client data
// is raised; returns whether it was.
int
WaitCutObjCmd(ClientData clientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    bool cut = static_cast<Flag *>(clientData)->WaitFor(10s);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(cut));
    return TCL_OK;
}

} // namespace

// A target that stops serving events before it took the channel answers the
// sender at once, whether its event loop ended while the thread goes on
// running, or the thread ended; the channel is back with the sender, open.
TEST(ChannelMoves, TargetThatStopsServingAnswersAtOnce)
{
    enum How { LOOP_ENDS, THREAD_ENDS };
    for (How how : {LOOP_ENDS, THREAD_ENDS}) {
        Flag cut;
        Flag answered;
        std::atomic<int> closes{0};
        std::atomic<bool> answeredBeforeExit{false};
        {
            TargetThread target([&](Tcl_Interp *interp) {
                if (how == LOOP_ENDS) {
                    Tcl_CreateObjCommand(interp, "test::waitcut", WaitCutObjCmd, &cut, nullptr);
                    Eval(interp, "thread::wait");
                    // Still running, no longer serving events: the sender must
                    // have its answer without this thread ending.
                    answeredBeforeExit = answered.WaitFor(10s);
                } else {
                    cut.WaitFor(10s);
                }
            });
            Watchdog watchdog(target.Id());
            if (how == LOOP_ENDS) {
                // Served before the transfer arrives: blocks until the
                // transfer has found the target, then ends the target's loop.
                Eval(unitInterp, "thread::send -async " + target.Handle() +
                                     " {test::waitcut; thread::unwind}");
            }
            MakeChannel(unitInterp, "moving", "still here\n", &closes, &cut);
            int code;
            std::string result =
                Eval(unitInterp, "thread::transfer " + target.Handle() + " moving", &code);
            answered.Raise();
            EXPECT_EQ(code, TCL_ERROR) << how;
            EXPECT_EQ(result, "transfer failed: target thread died");
            EXPECT_EQ(ReadAndClose(unitInterp, "moving"), "still here");
            EXPECT_FALSE(watchdog.fired) << how;
        }
        EXPECT_EQ(closes.load(), 1) << how;
        if (how == LOOP_ENDS) {
            EXPECT_TRUE(answeredBeforeExit);
        }
    }
}

// A target that takes the channel and ends at once: its exit sweep must not
// turn the taken transfer into a failure before the sender has read the
// outcome (the sender would then take back a channel the target owns).
TEST(ChannelMoves, TakenTransferSurvivesTargetExit)
{
    for (int round = 0; round < 50; round++) {
        std::atomic<int> closes{0};
        bool arrived = false;
        int code;
        std::string result;
        {
            TargetThread target([&](Tcl_Interp *) {
                // Serves events until the channel is here (at most 10 s), then
                // ends at once.
                bool late = false;
                Tcl_TimerToken limit = Tcl_CreateTimerHandler(
                    10000, [](ClientData late) { *static_cast<bool *>(late) = true; }, &late);
                while (!Tcl_IsChannelExisting("moving") && !late) {
                    Tcl_DoOneEvent(TCL_ALL_EVENTS);
                }
                Tcl_DeleteTimerHandler(limit);
                arrived = !late;
                // The exit sweep, run at once, before the woken sender is
                // likely to have read its outcome; the real exit sweeps again.
                MutexGuard registry(&registryLock);
                Thr_ChannelSweep(Tcl_GetCurrentThread());
            });
            MakeChannel(unitInterp, "moving", "line\n", &closes);
            result = Eval(unitInterp, "thread::transfer " + target.Handle() + " moving", &code);
        }
        ASSERT_EQ(code, TCL_OK) << "round " << round << ": " << result;
        EXPECT_TRUE(arrived);
        EXPECT_FALSE(Tcl_IsChannelExisting("moving"));
        EXPECT_EQ(closes.load(), 1); // by the target's exit, once
    }
}
