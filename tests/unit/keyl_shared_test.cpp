// Keyed lists in the shared store: the deep copy shares no object at any
// depth, and several threads, each with its own interpreter, update and
// read one shared keyed list at once without losing a key.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

// Walks both levels side by side: same keys in the same order, equal text,
// nested levels still keyed lists, and no value object in common.
void
ExpectIndependent(Tcl_Obj *src, Tcl_Obj *copy, int *levels)
{
    ASSERT_EQ(copy->typePtr, &keylObjType);
    ASSERT_NE(src, copy);
    const KeylTable *a = Keyl_TableOf(src);
    const KeylTable *b = Keyl_TableOf(copy);
    ASSERT_NE(a, b);
    ASSERT_EQ(a->used, b->used);
    ++*levels;
    for (int i = 0; i < a->used; i++) {
        EXPECT_STREQ(a->items[i].key, b->items[i].key);
        EXPECT_NE(a->items[i].key, b->items[i].key);
        EXPECT_NE(a->items[i].valuePtr, b->items[i].valuePtr);
        EXPECT_STREQ(Tcl_GetString(a->items[i].valuePtr), Tcl_GetString(b->items[i].valuePtr));
        if (a->items[i].valuePtr->typePtr == &keylObjType) {
            ExpectIndependent(a->items[i].valuePtr, b->items[i].valuePtr, levels);
        }
    }
}

TEST(KeylShared, DeepCopySharesNothingAtAnyDepth)
{
    Tcl_Obj *src = Keyl_NewObj();
    Tcl_IncrRefCount(src);
    for (int i = 0; i < 40; i++) { // wide top level, beyond the stack buffer
        std::string path = "w" + std::to_string(i);
        ASSERT_EQ(Keyl_Set(unitInterp, src, path.c_str(), Tcl_NewIntObj(i)), TCL_OK);
    }
    ASSERT_EQ(Keyl_Set(unitInterp, src, "d1.d2.d3.leaf", Tcl_NewStringObj("x y", -1)), TCL_OK);
    ASSERT_EQ(Keyl_Set(unitInterp, src, "d1.side", Tcl_NewStringObj("s", -1)), TCL_OK);

    Tcl_Obj *copy = Sv_CopyObj(src);
    Tcl_IncrRefCount(copy);
    int levels = 0;
    ExpectIndependent(src, copy, &levels);
    EXPECT_EQ(levels, 4);

    // Changing the copy in place leaves the source alone.
    ASSERT_EQ(Keyl_Set(unitInterp, copy, "d1.d2.d3.leaf", Tcl_NewIntObj(0)), TCL_OK);
    Tcl_Obj *value = nullptr;
    ASSERT_EQ(Keyl_Get(unitInterp, src, "d1.d2.d3.leaf", &value), TCL_OK);
    EXPECT_STREQ(Tcl_GetString(value), "x y");

    Tcl_DecrRefCount(copy);
    Tcl_DecrRefCount(src);
}

// Runs script in a new interpreter of the calling thread; gives back the
// result text, or "ERROR: " and the message.
std::string
EvalInOwnInterp(const std::string &script)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    std::string out;
    if (Thread_Init(interp) != TCL_OK) {
        out = std::string("ERROR: init: ") + Tcl_GetStringResult(interp);
    } else if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        out = std::string("ERROR: ") + Tcl_GetStringResult(interp);
    } else {
        out = Tcl_GetStringResult(interp);
    }
    Tcl_DeleteInterp(interp);
    Tcl_FinalizeThread();
    return out;
}

TEST(KeylShared, ConcurrentWritersAndReadersLoseNothing)
{
    constexpr int writers = 4;
    constexpr int readers = 2;
    constexpr int keys = 150;
    ASSERT_EQ(Tcl_Eval(unitInterp, "catch {tsv::unset kshare}; tsv::set kshare done 0; tsv::keylset kshare rec init 1"), TCL_OK);

    std::vector<std::string> results(writers + readers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            results[w] = EvalInOwnInterp("for {set j 0} {$j < " + std::to_string(keys) +
                                         "} {incr j} {tsv::keylset kshare rec w" + std::to_string(w) +
                                         ".k$j $j}; tsv::keylget kshare rec w" + std::to_string(w) + ".k7");
        });
    }
    for (int r = 0; r < readers; r++) {
        threads.emplace_back([&, r] {
            // Each read hands out a private keyed list; parse faults or a
            // torn value would show up as an error or a wrong type here.
            std::string script =
                "set bad {}\n"
                "while {[tsv::get kshare done] < " + std::to_string(writers) + "} {\n"
                "    set v [tsv::get kshare rec]\n"
                "    set type [lindex [tcl::unsupported::representation $v] 3]\n"
                "    if {$type ne \"keyedList\"} {set bad $type; break}\n"
                "    keylset v init 2\n"
                "    if {[tsv::keylget kshare rec init] != 1} {set bad changed; break}\n"
                "}\n"
                "set bad";
            results[writers + r] = EvalInOwnInterp(script);
        });
    }
    // The readers stop once every writer has reported in through the store.
    for (int w = 0; w < writers; w++) {
        threads[w].join();
        EXPECT_EQ(Tcl_Eval(unitInterp, "tsv::incr kshare done"), TCL_OK);
    }
    for (size_t i = writers; i < threads.size(); i++) {
        threads[i].join();
    }
    for (int w = 0; w < writers; w++) {
        EXPECT_EQ(results[w], "7") << "writer " << w;
        std::string count = "llength [tsv::keylkeys kshare rec w" + std::to_string(w) + "]";
        ASSERT_EQ(Tcl_Eval(unitInterp, count.c_str()), TCL_OK) << Tcl_GetStringResult(unitInterp);
        EXPECT_STREQ(Tcl_GetStringResult(unitInterp), std::to_string(keys).c_str());
    }
    for (int r = 0; r < readers; r++) {
        EXPECT_EQ(results[writers + r], "") << "reader " << r;
    }
    Tcl_Eval(unitInterp, "tsv::unset kshare");
}

} // namespace
