// The shared-variable store at the C level: bucket hashing, element records
// and their recycling, the element and array accesses and their messages, the
// calls into a bound array's store handler (through the in-memory store of
// tests/fixtures), and several std::threads working on one element through
// their own interpreters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sharedvars/sv_int.h"
#include "threadpkg.h"
#include "unit.h"

namespace {

bool
HeldByMe(SvBucket *bucket) NO_THREAD_SAFETY_ANALYSIS
{
    return Sp_MutexIsLockedBy(bucket->lock.slot, Tcl_GetCurrentThread()) != 0;
}

SvBucket *
BucketOf(const char *arrayName)
{
    return Sv_Bucket(Sv_HashArrayName(arrayName));
}

// The in-memory "mem" store of tests/fixtures/memstore.cpp, the one the Tcl
// suites load; registered here through the same public entry.
extern "C" int Memstore_Init(Tcl_Interp *interp);

// ---- Hashing ----

// Any name, bytes above 0x7f included, lands in a bucket that exists, and
// generated names reach every bucket without piling up in a few.
TEST(SvStore, HashArrayNameSpreadsNamesOverEveryBucket)
{
    constexpr int perBucket = 100;
    std::vector<int> counts(SV_BUCKET_COUNT);
    for (int i = 0; i < perBucket * SV_BUCKET_COUNT; i++) {
        std::string name = "array" + std::to_string(i);
        int index = Sv_HashArrayName(name.c_str());
        ASSERT_GE(index, 0) << name;
        ASSERT_LT(index, SV_BUCKET_COUNT) << name;
        counts[index]++;
    }
    for (int index = 0; index < SV_BUCKET_COUNT; index++) {
        EXPECT_GT(counts[index], perBucket / 3) << "bucket " << index;
        EXPECT_LT(counts[index], perBucket * 3) << "bucket " << index;
    }
    for (int byte = 1; byte < 256; byte++) {
        const char name[] = {'x', static_cast<char>(byte), static_cast<char>(byte), '\0'};
        int index = Sv_HashArrayName(name);
        EXPECT_TRUE(index >= 0 && index < SV_BUCKET_COUNT) << "byte " << byte;
    }
}

// Scripts see which arrays share a bucket (tsv::lock blocks them all, names
// come out grouped), so the grouping is kept: the first character of a
// name never changes its bucket.
TEST(SvStore, HashArrayNameIgnoresTheFirstCharacter)
{
    for (const char *rest : {"", "b", "bc", "counter", "\xff\x80"}) {
        int index = Sv_HashArrayName((std::string("a") + rest).c_str());
        for (char first : {'Z', '0', ':', '\x90'}) {
            EXPECT_EQ(Sv_HashArrayName((std::string(1, first) + rest).c_str()), index)
                << first << rest;
        }
    }
}

// ---- Accessing elements and arrays ----

// The words as a vector of objects, each holding a reference.
struct Words {
    std::vector<Tcl_Obj *> objv;
    explicit Words(const std::vector<const char *> &words)
    {
        for (const char *word : words) {
            objv.push_back(Tcl_NewStringObj(word, -1));
            Tcl_IncrRefCount(objv.back());
        }
    }
    ~Words()
    {
        for (Tcl_Obj *obj : objv) {
            Tcl_DecrRefCount(obj);
        }
    }
    int
    count() const
    {
        return static_cast<int>(objv.size());
    }
};

TEST(SvStore, ElementAccessReportsEachMissAndHoldsNothing) NO_THREAD_SAFETY_ANALYSIS
{
    Eval("tsv::set acq present 1");
    const SvWords oneValue = {1, 1, false, "value"};
    struct Case {
        std::vector<const char *> words;
        SvWords rule;
        bool missing;
        const char *message;
    } cases[] = {
        {{"tsv::get", "acq"}, {}, false, "wrong # args: should be \"tsv::get array key ?args?\""},
        {{"tsv::get", "nosuch", "k"}, {}, true, "\"nosuch\" is not a thread shared array"},
        {{"tsv::get", "acq", "missing"}, {}, true, "no key acq(missing)"},
        // Found, then refused by the word count: let go before returning.
        {{"tsv::x", "acq", "present"},
         oneValue,
         false,
         "wrong # args: should be \"tsv::x acq present value\""},
        {{"tsv::x", "acq", "present", "1", "2"},
         oneValue,
         false,
         "wrong # args: should be \"tsv::x acq present value\""},
    };
    for (const Case &c : cases) {
        Words words(c.words);
        Tcl_ResetResult(unitInterp);
        SvElementAccess access(nullptr, unitInterp, words.count(), words.objv.data(), 0, c.rule);
        EXPECT_FALSE(access.ok()) << c.message;
        EXPECT_EQ(access.Missing(), c.missing) << c.message;
        EXPECT_STREQ(Tcl_GetStringResult(unitInterp), c.message);
        EXPECT_EQ(access.offset(), 3);
        EXPECT_FALSE(HeldByMe(BucketOf("acq")));
        EXPECT_FALSE(HeldByMe(BucketOf("nosuch")));
    }
    Eval("tsv::unset acq");
}

TEST(SvStore, ElementAccessHoldsUntilReleasedOrScopeEnd) NO_THREAD_SAFETY_ANALYSIS
{
    Eval("tsv::set hold k 1");
    Words words({"tsv::x", "hold", "k", "extra"});
    {
        SvElementAccess access(nullptr, unitInterp, words.count(), words.objv.data(), 0,
                               {1, 1, false, "value"});
        ASSERT_TRUE(access.ok());
        EXPECT_EQ(access.words(), 1);
        EXPECT_TRUE(HeldByMe(BucketOf("hold")));
    }
    EXPECT_FALSE(HeldByMe(BucketOf("hold")));
    {
        SvElementAccess access(nullptr, unitInterp, words.count(), words.objv.data(), 0);
        ASSERT_TRUE(access.ok());
        EXPECT_EQ(access.Release(SV_FAILED), TCL_ERROR);
        EXPECT_FALSE(HeldByMe(BucketOf("hold")));
    }
    EXPECT_FALSE(HeldByMe(BucketOf("hold")));
    Eval("tsv::unset hold");
}

// The array access holds the bucket of the name whether or not the array
// exists, adds no message, and creates the array only when asked.
TEST(SvStore, ArrayAccessHoldsTheBucketOfAMissingName) NO_THREAD_SAFETY_ANALYSIS
{
    Tcl_ResetResult(unitInterp);
    {
        SvArrayAccess access("nosuch", 0);
        EXPECT_EQ(access.array, nullptr);
        EXPECT_TRUE(HeldByMe(BucketOf("nosuch")));
        access.Create();
        ASSERT_NE(access.array, nullptr);
        EXPECT_EQ(access.array->bucket, BucketOf("nosuch"));
    }
    EXPECT_FALSE(HeldByMe(BucketOf("nosuch")));
    EXPECT_STREQ(Tcl_GetStringResult(unitInterp), "");
    EXPECT_EQ(EvalOk("tsv::array exists nosuch"), "1");
    Eval("tsv::unset nosuch");
}

TEST(SvStore, BucketLockIsRecursiveAndReleasedPerLevel) NO_THREAD_SAFETY_ANALYSIS
{
    SvBucket *bucket = BucketOf("rec");
    {
        SvArrayAccess outer("rec", SV_MAKE_ARRAY);
        ASSERT_NE(outer.array, nullptr);
        {
            SvArrayAccess inner("rec", 0);
            ASSERT_EQ(inner.array, outer.array);
        }
        EXPECT_TRUE(HeldByMe(bucket));
    }
    EXPECT_FALSE(HeldByMe(bucket));
    Eval("tsv::unset rec");
}

// ---- Element records ----

// Creates count elements k0.. of array name and returns their records.
std::vector<SvItem *>
MakeItems(const char *name, int count) NO_THREAD_SAFETY_ANALYSIS
{
    std::vector<SvItem *> items;
    SvArrayAccess access(name, SV_MAKE_ARRAY);
    for (int i = 0; i < count; i++) {
        std::string key = "k" + std::to_string(i);
        items.push_back(Sv_FindItem(access.array, key.c_str(), SV_MAKE_ITEM));
    }
    return items;
}

TEST(SvStore, RecordsAreRecycledNewestFirst) NO_THREAD_SAFETY_ANALYSIS
{
    // More than one block's worth, so a second block is needed at least once.
    constexpr int count = 2 * SV_ITEM_CHUNK + 5;
    std::vector<SvItem *> first = MakeItems("recycle", count);
    std::set<SvItem *> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(count));
    for (SvItem *item : first) {
        EXPECT_EQ(item->bucket, BucketOf("recycle"));
        EXPECT_EQ(item->array->bucket, item->bucket);
    }

    // The record deleted last is the first one reused.
    Eval("tsv::unset recycle k7");
    std::vector<SvItem *> again = MakeItems("recycle", 8);
    EXPECT_EQ(again[7], first[7]);

    // Deleting everything and creating as many again takes no new records.
    Eval("tsv::unset recycle");
    std::vector<SvItem *> second = MakeItems("recycle", count);
    EXPECT_EQ(std::set<SvItem *>(second.begin(), second.end()), distinct);
    Eval("tsv::unset recycle");
}

TEST(SvStore, DeletedRecordIsClearedButKeepsItsBucket) NO_THREAD_SAFETY_ANALYSIS
{
    SvItem *item = MakeItems("clear", 1)[0];
    Eval("tsv::object clear k0");
    Eval("tsv::unset clear k0");
    SvBucket *bucket = BucketOf("clear");
    SvBucketGuard guard(&bucket->lock);
    EXPECT_EQ(item->bucket, bucket);
    EXPECT_EQ(item->array, nullptr);
    EXPECT_EQ(item->entry, nullptr);
    EXPECT_EQ(item->handle, nullptr);
    EXPECT_EQ(item->stored, nullptr);
    EXPECT_EQ(Tcl_FindHashEntry(&bucket->handles, reinterpret_cast<const char *>(item)), nullptr);
}

// ---- A bound array and its store ----

// "bound" bound to the store mem:unit, as tsv::array bind does it. Script-
// level behaviour of bound arrays (initial values, deletions, refused
// writes and removals) is covered by tsv_bound.test; these cases look at
// what scripts cannot see or what the suites do not reach.
class SvBoundStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(Memstore_Init(unitInterp), TCL_OK); }
    void SetUp() override { EvalOk("tsv::array bind bound mem:unit"); }
    void TearDown() override
    {
        EvalOk("memstore fail close 0; catch {tsv::unset bound}; memstore clear");
    }

    // The store's value of key, or "(none)".
    static std::string Stored(const std::string &key)
    {
        return EvalOk("dict get [dict merge {" + key + " (none)} [memstore data unit]] " + key);
    }
};

TEST_F(SvBoundStore, ChangesAreWrittenThrough)
{
    // Each script, run in order, and the store's value of key k after it.
    struct Case {
        const char *script;
        const char *stored;
    } cases[] = {
        {"tsv::set bound k 1", "1"},
        {"tsv::incr bound k 4", "5"},
        {"tsv::append bound k x y", "5xy"},
        {"tsv::get bound k", "5xy"},
        {"tsv::set bound k", "5xy"},
        // An existing element keeps its value; the given one is ignored.
        {"tsv::object bound k ignored", "5xy"},
    };
    for (const Case &c : cases) {
        int code = TCL_ERROR;
        Eval(c.script, &code);
        EXPECT_EQ(code, TCL_OK) << c.script;
        EXPECT_EQ(Stored("k"), c.stored) << c.script;
    }
}

TEST_F(SvBoundStore, LookupLoadsKeysTheStoreHolds)
{
    EvalOk("memstore put unit disk {from store}");
    EXPECT_EQ(EvalOk("tsv::exists bound disk"), "1");
    EXPECT_EQ(EvalOk("tsv::get bound disk"), "from store");
    // Now held in memory: the store's later changes are not seen.
    EvalOk("memstore put unit disk changed");
    EXPECT_EQ(EvalOk("tsv::get bound disk"), "from store");
}

TEST_F(SvBoundStore, RefusedCloseLeavesTheArrayEmptyAndBound) NO_THREAD_SAFETY_ANALYSIS
{
    EvalOk("tsv::set bound k v; memstore fail close");
    int code = TCL_OK;
    EXPECT_EQ(Eval("tsv::unset bound", &code), "memstore refused");
    EXPECT_EQ(code, TCL_ERROR);
    {
        SvArrayAccess access("bound", 0);
        ASSERT_NE(access.array, nullptr);
        EXPECT_NE(access.array->store, nullptr);
        EXPECT_EQ(access.array->items.numEntries, 0);
    }
    EXPECT_EQ(Stored("k"), "(none)");
    EXPECT_EQ(EvalOk("memstore isopen unit"), "1");

    EvalOk("memstore fail close 0");
    Eval("tsv::unset bound", &code);
    EXPECT_EQ(code, TCL_OK);
    EXPECT_EQ(EvalOk("memstore isopen unit"), "0");
    EXPECT_EQ(SvArrayAccess("bound", 0).array, nullptr);
}

// ---- Several threads, each with its own interpreter ----

// Runs body(interp) in count std::threads, each with a fresh interpreter
// with the package initialised.
template <typename Body>
void
InThreads(int count, Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < count; t++) {
        threads.emplace_back([t, &body] {
            Tcl_Interp *interp = Tcl_CreateInterp();
            ASSERT_EQ(Thread_Init(interp), TCL_OK);
            body(interp, t);
            Tcl_DeleteInterp(interp);
            Tcl_FinalizeThread();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

TEST(SvThreads, ConcurrentIncrementsAreExact)
{
    constexpr int threadCount = 4;
    constexpr int perThread = 2000;
    Eval("tsv::set counter n 0");
    InThreads(threadCount, [](Tcl_Interp *interp, int) {
        int code = TCL_ERROR;
        Eval(interp, "for {set i 0} {$i < " + std::to_string(perThread) + "} {incr i} {tsv::incr counter n}",
             &code);
        EXPECT_EQ(code, TCL_OK) << Tcl_GetStringResult(interp);
    });
    EXPECT_EQ(Eval("tsv::get counter n"), std::to_string(threadCount * perThread));
    Eval("tsv::unset counter");
}

TEST(SvThreads, ValuesCrossThreadsAsIndependentCopies)
{
    // Each thread stores a value it keeps changing afterwards, and reads and
    // changes the value of the others; every read must equal what was stored.
    constexpr int threadCount = 4;
    InThreads(threadCount, [](Tcl_Interp *interp, int t) {
        std::string me = std::to_string(t);
        int code = TCL_ERROR;
        Eval(interp,
             "set v [list " + me + " [string repeat x 100] [expr {" + me + " * 1.5}]]\n"
             "for {set i 0} {$i < 300} {incr i} {\n"
             "    tsv::set share " + me + " $v\n"
             "    lappend v $i; set v [lrange $v 0 2]\n"
             "    foreach other {0 1 2 3} {\n"
             "        if {[tsv::get share $other got]} {\n"
             "            if {[lindex $got 1] ne [string repeat x 100]} {error \"torn $got\"}\n"
             "            append got tail\n"
             "        }\n"
             "    }\n"
             "}\n"
             "tsv::get share " + me,
             &code);
        EXPECT_EQ(code, TCL_OK) << Tcl_GetStringResult(interp);
        const char *products[] = {"0.0", "1.5", "3.0", "4.5"};
        EXPECT_EQ(std::string(Tcl_GetStringResult(interp)),
                  me + " " + std::string(100, 'x') + " " + products[t]);
    });
    Eval("tsv::unset share");
}

// True once a thread waiting for the bucket stopped spinning and sleeps (or is
// about to).
bool
BucketHasWaiter(SvBucket *bucket) NO_THREAD_SAFETY_ANALYSIS
{
    Sp_RecMutex *rec = bucket->lock.slot;
    if (rec == nullptr) {
        return false;
    }
    return rec->state.load() == SP_REC_CONTENDED;
}

TEST(SvThreads, HoldingABucketBlocksItsOtherArraysOnly) NO_THREAD_SAFETY_ANALYSIS
{
    // "ab" and "bb" share a bucket; "abc" has its own.
    ASSERT_EQ(Sv_HashArrayName("ab"), Sv_HashArrayName("bb"));
    ASSERT_NE(Sv_HashArrayName("ab"), Sv_HashArrayName("abc"));
    SvBucket *shared = BucketOf("ab");

    constexpr auto bound = std::chrono::seconds(10);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    bool held = false;
    bool go = false;
    auto note = [&](const std::string &event) {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back(event);
        changed.notify_all();
    };
    auto logged = [&](const std::string &event) {
        return std::find(log.begin(), log.end(), event) != log.end();
    };

    // The holder keeps the bucket of "ab" as tsv::lock would.
    std::thread holder([&] {
        SvArrayAccess access("ab", SV_MAKE_ARRAY);
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, bound, [&] { return go; });
        log.push_back("release");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, bound, [&] { return held; }));
    }

    std::thread sameBucket, otherBucket;
    auto runSet = [&](const char *arrayName) {
        return std::thread([&note, arrayName] {
            Tcl_Interp *interp = Tcl_CreateInterp();
            EXPECT_EQ(Thread_Init(interp), TCL_OK);
            Eval(interp, std::string("tsv::set ") + arrayName + " k 1");
            note(arrayName);
            Tcl_DeleteInterp(interp);
            Tcl_FinalizeThread();
        });
    };
    sameBucket = runSet("bb");
    otherBucket = runSet("abc");
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, bound, [&] { return logged("abc"); }));
    }
    // Release only once "bb" is seen waiting (or, wrongly, done).
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!BucketHasWaiter(shared) && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (logged("bb")) {
                break;
            }
        }
        std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        go = true;
        changed.notify_all();
    }
    holder.join();
    sameBucket.join();
    otherBucket.join();
    EXPECT_EQ(log, (std::vector<std::string>{"abc", "release", "bb"}));
    Eval("tsv::unset ab; tsv::unset bb; tsv::unset abc");
}

} // namespace
