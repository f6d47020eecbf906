// The waits of tsv::bpop at the C level: what a change costs the waiters of
// other lists in its bucket. Scripts see only who is served (tsv_blocking
// suite); here a hold on the bucket, as tsv::lock takes it, keeps the
// serving back, so that the marks the commands leave can be looked at.
#include <gtest/gtest.h>

#include <string>

#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

bool
NoneMarked(SvBucket *bucket) NO_THREAD_SAFETY_ANALYSIS
{
    return bucket->changedQueues == nullptr;
}

TEST(SvWait, OnlyAChangeToAWaitedListMarksItsWaiters) NO_THREAD_SAFETY_ANALYSIS
{
    // One-letter names share a bucket: w holds the waited lists, z not.
    ASSERT_EQ(Sv_HashArrayName("w"), Sv_HashArrayName("z"));
    SvBucket *bucket = Sv_Bucket(Sv_HashArrayName("w"));
    // A thread waiting for w(key) that notes what it got in w(got); returns
    // once it is inside its wait (it answers a send while the waiting
    // script runs, which only the wait's event loop can do).
    EvalOk(R"(
        tsv::set z c 0
        tsv::set w got {}
        proc waitIn {key} {
            set t [thread::create]
            thread::send -async $t [list apply {{key} {
                if {[tsv::bpop w $key v 20000]} {tsv::lappend w got $key:$v}
            }} $key]
            thread::send $t {}
            return $t
        }
        set t1 [waitIn k1]
        set t2 [waitIn k2]
    )");
    {
        SvArrayAccess hold("w", 0); // serves the marked queues as it ends
        EvalOk("tsv::incr z c; tsv::set z d 1; tsv::unset z d; tsv::lappend w other x;"
               "tsv::llength w got; tsv::array set z {e 1}");
        EXPECT_TRUE(NoneMarked(bucket)) << "a change to a list nobody waits for marked a queue";
        EvalOk("tsv::lpush w k2 a");
        EXPECT_FALSE(NoneMarked(bucket)) << "a change to a waited list marked nothing";
    }
    EXPECT_TRUE(NoneMarked(bucket));
    EXPECT_TRUE(WaitFor([] { return EvalOk("tsv::get w got") == "k2:a"; }))
        << EvalOk("tsv::get w got");
    EvalOk("tsv::lpush w k1 b");
    EXPECT_TRUE(WaitFor([] { return EvalOk("tsv::get w got") == "k2:a k1:b"; }))
        << EvalOk("tsv::get w got");
    EvalOk("thread::release $t1; thread::release $t2; tsv::unset w; tsv::unset z; rename waitIn {}");
}

} // namespace
