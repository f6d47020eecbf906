// The synchronisation commands used from several threads at once: each
// ScriptThread is a std::thread with its own interpreter that runs scripts
// handed to it. Every wait for another thread is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/sp_int.h"
#include "unit.h"

namespace {

// Neither member has a default initialiser, so a plain "Outcome out;" leaves code indeterminate
// until Eval writes it through the pointer it is given. Read code only after that call.
struct Outcome {
    int code;
    std::string result;
};

// A thread with its own interpreter holding the synchronisation commands.
// Start hands it a script; Finish waits (bounded) for that script's outcome.
class ScriptThread {
  public:
    ScriptThread() : thread_([this] { Serve(); }) {}
    // A script already running is not interrupted: Serve looks at stop_ again only when the script
    // has ended, so this join has no bound of its own. A test must release whatever its script
    // blocks on before the object goes out of scope.
    ~ScriptThread()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // There is one slot, not a queue. Start again only after Finish has returned true: a second
    // script would replace one not yet picked up, and if the first were still running, its end
    // would set done_ and pass off its outcome as the second's.
    void Start(const std::string &script)
    {
        std::lock_guard<std::mutex> hold(lock_);
        script_ = script;
        pending_ = true;
        // Cleared under the same lock that publishes the script, so that Finish cannot return the
        // outcome of the script before.
        done_ = false;
        changed_.notify_all();
    }

    // False when the script did not end within the bound.
    bool Finish(Outcome *out)
    {
        std::unique_lock<std::mutex> hold(lock_);
        // The wait gives up lock_ while it sleeps, which lets Serve store the outcome. On a
        // timeout *out is left untouched, so callers preset it with a failing value.
        if (!changed_.wait_for(hold, unitWaitBound, [this] { return done_; })) {
            return false;
        }
        *out = outcome_;
        return true;
    }

    bool Done()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return done_;
    }

    // For scripts that must succeed. Failures are recorded without ending the test, and the result
    // text is returned either way; a script expected to fail goes through Start and Finish
    // instead.
    std::string Run(const std::string &script)
    {
        Start(script);
        Outcome out{TCL_ERROR, "timed out"};
        EXPECT_TRUE(Finish(&out)) << script;
        EXPECT_EQ(out.code, TCL_OK) << script << ": " << out.result;
        return out.result;
    }

  private:
    // Thread body: takes a script under lock_, runs it without the lock, then stores the outcome
    // under it again. The interpreter lives as long as the thread, so variables set by one script
    // are still there for the next.
    void Serve()
    {
        // Created here and not in the constructor, because a Tcl interpreter may be used only by
        // the thread that created it.
        Tcl_Interp *interp = Tcl_CreateInterp();
        Sp_Init(interp);
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // Woken by Start or by the destructor.
            changed_.wait(hold, [this] { return pending_ || stop_; });
            // Tested before the script is taken, so a script that is still pending when the
            // destructor runs is dropped.
            if (stop_) {
                break;
            }
            std::string script = script_;
            pending_ = false;
            // Holding lock_ during the script would block Start, Done and the destructor until it
            // ended, and a Done() check on a blocked script would hang instead of returning false.
            hold.unlock();
            Outcome out;
            out.result = Eval(interp, script, &out.code);
            hold.lock();
            outcome_ = out;
            done_ = true;
            // One condition variable serves both directions, Serve waiting for work and Finish
            // waiting for an outcome. Everyone is woken and each side tests its own predicate.
            changed_.notify_all();
        }
        hold.unlock();
        Tcl_DeleteInterp(interp);
        Tcl_FinalizeThread();
    }

    // Guards the script, the outcome and the three flags below.
    std::mutex lock_;
    std::condition_variable changed_;
    std::string script_;
    Outcome outcome_{TCL_OK, ""};
    bool pending_ = false;
    bool done_ = false;
    bool stop_ = false;
    // Declared last because members are initialised in declaration order: Serve starts running at
    // once and needs the lock, the condition variable and the flags to exist already.
    std::thread thread_;
};

// How many waits on the condition are in progress.
int
Waiters(const std::string &handle)
{
    // The cast from the generic entry head relies on head being at the very start of SpCondEntry.
    SpCondEntry *cond =
        reinterpret_cast<SpCondEntry *>(Sp_FindEntry(spCondBuckets, handle.c_str()));
    if (cond == nullptr) {
        // Distinct from 0, so a lost handle is not mistaken for a condition that nobody waits on.
        return -1;
    }
    int waiters;
    {
        // The count is read under the lock of the entry's bucket and copied out, so nothing is
        // read from the entry once it has been released below.
        MutexGuard guard(&cond->head.bucket->lock);
        waiters = cond->waiters;
    }
    Sp_ReleaseEntry(&cond->head);
    return waiters;
}

TEST(SpCommands, HandlesAreValidInEveryThread)
{
    ScriptThread other;
    std::string m = other.Run("set m [thread::mutex create]; thread::mutex lock $m; set m");
    for (const auto &[script, message] : std::vector<std::pair<std::string, std::string>>{
             {"thread::mutex destroy " + m, "mutex is in use"},
             {"thread::mutex unlock " + m, "mutex is locked by another thread"},
         }) {
        Outcome out;
        out.result = Eval(script, &out.code);
        EXPECT_EQ(out.code, TCL_ERROR) << script;
        EXPECT_EQ(out.result, message) << script;
    }
    // The holder keeps it after the refused unlock, and releases it itself.
    Outcome twice{TCL_OK, ""};
    // The variable m survives from the first script, since both run in the same interpreter. Start
    // and Finish are used because this lock has to fail, which Run would report.
    other.Start("thread::mutex lock $m");
    ASSERT_TRUE(other.Finish(&twice));
    EXPECT_EQ(twice.result, "locking the same exclusive mutex twice from the same thread");
    other.Run("thread::mutex unlock $m");
    EXPECT_EQ(EvalOk("thread::eval -lock " + m + " {set x 1}"), "1");
    EXPECT_EQ(EvalOk("thread::mutex destroy " + m), "");
    Outcome gone{TCL_OK, ""};
    other.Start("thread::mutex lock $m");
    ASSERT_TRUE(other.Finish(&gone));
    EXPECT_EQ(gone.result, "no such mutex \"" + m + "\"");
}

TEST(SpCommands, LockBlocksUntilTheHolderUnlocks)
{
    for (const char *create : {"thread::mutex create", "thread::mutex create -recursive"}) {
        std::string m = EvalOk(std::string("set m [") + create + "]");
        EvalOk("thread::mutex lock $m");
        ScriptThread other;
        other.Start("thread::mutex lock " + m + "; thread::mutex unlock " + m + "; set ok 1");
        // A one-sided check: it also passes if the other thread has not reached its lock yet, but
        // it cannot fail by bad timing, because the mutex is held here until the unlock below.
        EXPECT_FALSE(other.Done());
        EvalOk("thread::mutex unlock $m");
        Outcome out{TCL_ERROR, ""};
        ASSERT_TRUE(other.Finish(&out)) << create;
        EXPECT_EQ(out.code, TCL_OK) << out.result;
        EXPECT_EQ(EvalOk("thread::mutex destroy $m"), "");
    }
}

TEST(SpCommands, WaitReleasesTheMutexAndDestroyIsRefusedMeanwhile)
{
    std::string c = EvalOk("set c [thread::cond create]");
    std::string m = EvalOk("set m [thread::mutex create]");
    ScriptThread waiter;
    // The second lock inside the catch shows who owns the mutex after the wait: it is refused as a
    // double lock, so held becomes 1 only if the wait took the mutex back before returning.
    waiter.Start("thread::mutex lock " + m + "; thread::cond wait " + c + " " + m +
                 "; set held [catch {thread::mutex lock " + m + "} msg]; thread::mutex unlock " + m +
                 "; list $held $msg");
    ASSERT_TRUE(WaitFor([&] { return Waiters(c) == 1; }));
    // Lockable only once the waiter has released it inside the wait.
    EvalOk("thread::mutex lock $m");
    // The order matters. The first script runs with the mutex still locked from above; the second
    // unlocks it and is refused all the same, because the waiter still uses the mutex while it
    // sleeps. That leaves it unlocked for the script that notifies.
    for (const auto &[script, message] : std::vector<std::pair<std::string, std::string>>{
             {"thread::cond destroy $c", "condition variable is in use"},
             {"thread::mutex unlock $m; thread::mutex destroy $m", "mutex is in use"},
         }) {
        Outcome out;
        out.result = Eval(script, &out.code);
        EXPECT_EQ(out.code, TCL_ERROR) << script;
        EXPECT_EQ(out.result, message) << script;
    }
    EvalOk("thread::mutex lock $m; thread::cond notify $c; thread::mutex unlock $m");
    Outcome out{TCL_ERROR, ""};
    ASSERT_TRUE(waiter.Finish(&out));
    EXPECT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(out.result, "1 {locking the same exclusive mutex twice from the same thread}");
    EXPECT_EQ(EvalOk("thread::cond destroy $c; thread::mutex destroy $m"), "");
}

TEST(SpCommands, OneNotifyWakesEveryWaiter)
{
    constexpr int count = 3;
    std::string c = EvalOk("set c [thread::cond create]");
    std::string m = EvalOk("set m [thread::mutex create]");
    std::vector<std::unique_ptr<ScriptThread>> waiters;
    for (int i = 0; i < count; i++) {
        waiters.push_back(std::make_unique<ScriptThread>());
        waiters.back()->Start("thread::mutex lock " + m + "; thread::cond wait " + c + " " + m +
                              "; thread::mutex unlock " + m + "; set woken 1");
    }
    ASSERT_TRUE(WaitFor([&] { return Waiters(c) == count; }));
    // Taking the mutex means the last waiter has entered its wait.
    EvalOk("thread::mutex lock $m; thread::cond notify $c; thread::mutex unlock $m");
    for (auto &waiter : waiters) {
        Outcome out{TCL_ERROR, ""};
        ASSERT_TRUE(waiter->Finish(&out));
        EXPECT_EQ(out.result, "1");
    }
    EXPECT_EQ(Waiters(c), 0);
    EvalOk("thread::cond destroy $c; thread::mutex destroy $m");
}

TEST(SpCommands, ConcurrentWaitsMustShareTheMutex)
{
    std::string c = EvalOk("set c [thread::cond create]");
    EvalOk("set m1 [thread::mutex create]; set m2 [thread::mutex create]");
    std::string m1 = EvalOk("set m1");
    ScriptThread waiter;
    waiter.Start("thread::mutex lock " + m1 + "; thread::cond wait " + c + " " + m1 +
                 "; thread::mutex unlock " + m1);
    ASSERT_TRUE(WaitFor([&] { return Waiters(c) == 1; }));
    Outcome out;
    // The refused wait leaves m2 locked by this thread, which is why the next script starts by
    // unlocking it.
    out.result = Eval("thread::mutex lock $m2; thread::cond wait $c $m2 10", &out.code);
    EXPECT_EQ(out.code, TCL_ERROR);
    EXPECT_EQ(out.result, "condition variable is waited on with another mutex");
    // The same mutex is fine: a timed wait beside the other waiter.
    EvalOk("thread::mutex unlock $m2; thread::mutex lock $m1; thread::cond wait $c $m1 10");
    EvalOk("thread::cond notify $c; thread::mutex unlock $m1");
    ASSERT_TRUE(waiter.Finish(&out));
    EXPECT_EQ(out.code, TCL_OK) << out.result;
    EvalOk("thread::cond destroy $c; thread::mutex destroy $m1; thread::mutex destroy $m2");
}

TEST(SpCommands, UnlockedEvalsExcludeEachOther)
{
    std::string gate = EvalOk("set gate [thread::mutex create]");
    std::string marker = EvalOk("set marker [thread::mutex create]");
    EvalOk("thread::mutex lock $gate");
    ScriptThread first, second;
    // first takes the marker inside its eval, then waits there for the gate.
    first.Start("thread::eval {thread::mutex lock " + marker + "; thread::mutex lock " + gate +
                "}; thread::mutex unlock " + gate + "; thread::mutex unlock " + marker +
                "; set first done");
    // Polling with unlock changes nothing, as this thread never locks the marker. The message
    // turns into this one once first holds the marker, which proves that first is inside its eval.
    ASSERT_TRUE(WaitFor([&] {
        return Eval("thread::mutex unlock $marker") ==
               "mutex is locked by another thread";
    }));
    // This script needs neither mutex, so only the exclusion between evals without -lock can hold
    // it back while first is stuck at the gate.
    second.Start("thread::eval {set second done}");
    EXPECT_FALSE(second.Done());
    EvalOk("thread::mutex unlock $gate");
    Outcome out{TCL_ERROR, ""};
    ASSERT_TRUE(first.Finish(&out));
    EXPECT_EQ(out.result, "done");
    ASSERT_TRUE(second.Finish(&out));
    EXPECT_EQ(out.result, "done");
    EvalOk("thread::mutex destroy $gate; thread::mutex destroy $marker");
}

// Threads lock and unlock one handle while another destroys it: destroy
// succeeds only when nobody uses it, and afterwards every use is refused
// with "no such mutex" instead of touching a freed record.
TEST(SpCommands, DestroyRacesWithUse)
{
    for (const char *create : {"thread::mutex create", "thread::rwmutex create"}) {
        std::string m = EvalOk(std::string("set m [") + create + "]");
        // The first letter of the handle tells the kinds apart here. Only the lock and unlock
        // commands differ; the destroy below is the same command for both.
        bool rw = m[0] == 'w';
        std::string use = rw ? "thread::rwmutex rlock " + m + "; thread::rwmutex unlock " + m
                             : "thread::mutex lock " + m + "; thread::mutex unlock " + m;
        std::vector<std::unique_ptr<ScriptThread>> users;
        for (int i = 0; i < 3; i++) {
            users.push_back(std::make_unique<ScriptThread>());
            // A user may finish all 500 rounds or break off early when the handle is gone; both
            // count as success. Any other message is raised as an error and shows up in the code
            // checked below.
            users.back()->Start("for {set i 0} {$i < 500} {incr i} {"
                                "  if {[catch {" + use + "} msg]} {"
                                "    if {$msg ne {no such mutex \"" + m + "\"}} {return -code error $msg}"
                                "    break"
                                "  }"
                                "}; set i");
        }
        Outcome destroyed{TCL_ERROR, ""};
        // Only "mutex is in use" is retried. Any other failure ends the polling at once and is
        // reported by the check that follows, not as a timeout.
        ASSERT_TRUE(WaitFor([&] {
            destroyed.result = Eval("thread::mutex destroy $m", &destroyed.code);
            return destroyed.code == TCL_OK || destroyed.result != "mutex is in use";
        }));
        EXPECT_EQ(destroyed.code, TCL_OK) << destroyed.result;
        for (auto &user : users) {
            Outcome out{TCL_ERROR, ""};
            ASSERT_TRUE(user->Finish(&out));
            EXPECT_EQ(out.code, TCL_OK) << out.result;
        }
    }
}

// How many threads wait on the semaphore; -1 when there is no such handle.
int
SemaphoreWaiters(const std::string &handle)
{
    SpEntryHead *head = Sp_FindEntry(spSemaphoreBuckets, handle.c_str());
    if (head == nullptr) {
        return -1;
    }
    int waiting = Sp_SemaphoreWaiting(&reinterpret_cast<SpSemaphoreEntry *>(head)->sem);
    Sp_ReleaseEntry(head);
    return waiting;
}

// A waiter keeps its semaphore: destroy is refused until it has its unit,
// and a try in another thread meanwhile does not take the unit before it.
TEST(SpCommands, SemaphoreDestroyIsRefusedWhileAThreadWaits)
{
    std::string s = EvalOk("set s [thread::semaphore create]");
    ScriptThread waiter;
    // The semaphore is created without a count and has no unit to give, so this blocks. The
    // timeout lets the script end even if the release never comes.
    waiter.Start("thread::semaphore acquire " + s + " 20000");
    ASSERT_TRUE(WaitFor([&] { return SemaphoreWaiters(s) == 1; }));
    Outcome out{TCL_OK, ""};
    out.result = Eval("thread::semaphore destroy $s", &out.code);
    EXPECT_EQ(out.code, TCL_ERROR);
    EXPECT_EQ(out.result, "semaphore is in use");
    // Release and try run back to back in one script. The try gets "0" although a unit was just
    // released, because that unit belongs to the thread already waiting, whose own acquire then
    // returns "1".
    EXPECT_EQ(EvalOk("thread::semaphore release $s; thread::semaphore acquire $s 0"), "0");
    ASSERT_TRUE(waiter.Finish(&out));
    EXPECT_EQ(out.code, TCL_OK);
    EXPECT_EQ(out.result, "1");
    EXPECT_EQ(EvalOk("thread::semaphore destroy $s"), "");
    waiter.Start("thread::semaphore acquire " + s + " 0");
    ASSERT_TRUE(waiter.Finish(&out));
    EXPECT_EQ(out.result, "no such semaphore \"" + s + "\"");
}

} // namespace
