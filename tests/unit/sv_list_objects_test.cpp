// Object-level behaviour of the shared list commands that scripts cannot
// see: lpop hands over the stored element itself, lset changes only the
// innermost list, list copies share no internal representation with
// their source, empty lists included, and the commands that look at or
// change part of a list keep the placeholders of taken heads instead of
// moving the whole list to drop them.
#include <gtest/gtest.h>

#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

// The stored value of q(k); the bucket is released again before returning,
// so the pointer is only compared, never used.
Tcl_Obj *
StoredValue()
{
    // With flags 0 neither lookup creates anything, so a missing array or key yields null.
    SvArrayAccess access("q", 0);
    if (access.array == nullptr) {
        return nullptr;
    }
    SvItem *item = Sv_FindItem(access.array, "k", 0);
    if (item == nullptr) {
        return nullptr;
    }
    Sv_HoldsItem(item);
    return Sv_ItemValue(item);
}

// The placeholders of q(k) and the element in the slot of its head (the
// slot after them), read without dropping them.
struct HeadSlot {
    Tcl_Size dropped = -1;
    Tcl_Obj *head = nullptr;
};

HeadSlot
StoredHead()
{
    SvArrayAccess access("q", 0);
    HeadSlot slot;
    SvItem *item = access.array != nullptr ? Sv_FindItem(access.array, "k", 0) : nullptr;
    if (item == nullptr) {
        return slot;
    }
    Sv_HoldsItem(item);
    Tcl_Size total = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(nullptr, item->stored, &total, &elems) == TCL_OK) {
        slot.dropped = item->dropped;
        slot.head = item->dropped < total ? elems[item->dropped] : nullptr;
    }
    return slot;
}

// Returns a borrowed pointer, with no reference added. An index past the end still gives TCL_OK
// but leaves elem null.
Tcl_Obj *
Element(Tcl_Obj *list, int index)
{
    Tcl_Obj *elem = nullptr;
    EXPECT_EQ(Tcl_ListObjIndex(nullptr, list, index, &elem), TCL_OK);
    return elem;
}

class SvListObjects : public testing::Test {
  protected:
    void
    TearDown() override
    {
        // The catch covers tests that never create q, where the unset fails.
        Tcl_Eval(unitInterp, "catch {tsv::unset q}");
    }
};

TEST_F(SvListObjects, LpopHandsOverTheStoredElement)
{
    EvalOk("tsv::set q k {a b c}; tsv::llength q k");
    Tcl_Obj *middle = Element(StoredValue(), 1);
    EvalOk("tsv::lpop q k 1");
    Tcl_Obj *popped = Tcl_GetObjResult(unitInterp);
    EXPECT_EQ(popped, middle);
    EXPECT_STREQ(Tcl_GetString(popped), "b");
}

TEST_F(SvListObjects, PartialCommandsKeepThePlaceholdersOfTakenHeads)
{
    EvalOk("set l {}; for {set i 0} {$i < 100} {incr i} {lappend l $i}; tsv::set q k $l");
    EvalOk("for {set i 0} {$i < 10} {incr i} {tsv::lpop q k}");
    const HeadSlot before = StoredHead();
    ASSERT_EQ(before.dropped, 10);
    ASSERT_NE(before.head, nullptr);
    EXPECT_STREQ(Tcl_GetString(before.head), "10");

    // Each leaves every slot where it was: no move of the list.
    for (const char *script :
         {"tsv::lindex q k 0", "tsv::lindex q k end", "tsv::lrange q k 5 7", "tsv::llength q k",
          "tsv::lsearch q k 50", "tsv::lsearch q k -exact {}", "tsv::lpush q k x end",
          "tsv::linsert q k end y z", "tsv::lreplace q k end end", "tsv::lpop q k 5"}) {
        EvalOk(script);
        const HeadSlot after = StoredHead();
        EXPECT_EQ(after.dropped, before.dropped) << script;
        EXPECT_EQ(after.head, before.head) << script;
    }

    // A new head takes the slot of the last placeholder.
    EvalOk("tsv::lpush q k new");
    const HeadSlot pushed = StoredHead();
    EXPECT_EQ(pushed.dropped, before.dropped - 1);
    ASSERT_NE(pushed.head, nullptr);
    EXPECT_STREQ(Tcl_GetString(pushed.head), "new");

    // A command that returns the whole list drops them.
    EXPECT_EQ(EvalOk("lrange [tsv::get q k] 0 1"), "new 10");
    EXPECT_EQ(StoredHead().dropped, 0);
}

TEST_F(SvListObjects, LsetKeepsTheOuterListsAndSiblings)
{
    EvalOk("tsv::set q k {{a b} {c d} e}; tsv::llength q k");
    // These pointers are taken before the change and without references: an extra reference would
    // make the objects shared, and Tcl forbids changing a shared object in place.
    Tcl_Obj *top = StoredValue();
    Tcl_Obj *inner = Element(top, 1);
    Tcl_Obj *sibling = Element(top, 0);
    Tcl_Obj *untouched = Element(inner, 1);

    // Index 1 picks {c d}, then index 0 inside it replaces c, so d must remain the same object.
    EXPECT_EQ(EvalOk("tsv::lset q k 1 0 X"), "{a b} {X d} e");
    EXPECT_EQ(StoredValue(), top);
    EXPECT_EQ(Element(top, 1), inner);
    EXPECT_EQ(Element(top, 0), sibling);
    EXPECT_EQ(Element(inner, 1), untouched);
}

TEST_F(SvListObjects, CopiesShareNoListRepresentation)
{
    const Tcl_ObjType *listType = Tcl_GetObjType("list");
    Tcl_Obj *emptied = Tcl_NewListObj(0, nullptr);
    Tcl_Obj *one = Tcl_NewStringObj("x", -1);
    Tcl_IncrRefCount(one);
    Tcl_ListObjAppendElement(nullptr, emptied, one);
    Tcl_ListObjReplace(nullptr, emptied, 0, 1, 0, nullptr);
    Tcl_Obj *inner = Tcl_NewListObj(1, &one);
    Tcl_Obj *nested = Tcl_NewListObj(1, &inner);

    struct Case {
        const char *name;
        Tcl_Obj *source;
        const char *text;
    } cases[] = {{"empty", emptied, ""}, {"nested", nested, "x"}};
    for (const Case &c : cases) {
        Tcl_IncrRefCount(c.source);
        ASSERT_EQ(c.source->typePtr, listType) << c.name;
        Tcl_Obj *copy = Sv_CopyObj(c.source);
        Tcl_IncrRefCount(copy);
        EXPECT_EQ(copy->typePtr, listType) << c.name;
        EXPECT_NE(copy->internalRep.twoPtrValue.ptr1, c.source->internalRep.twoPtrValue.ptr1)
            << c.name;
        EXPECT_STREQ(Tcl_GetString(copy), c.text) << c.name;
        Tcl_Size length = 0;
        Tcl_ListObjLength(nullptr, copy, &length);
        if (length > 0) {
            Tcl_Obj *copiedInner = Element(copy, 0);
            EXPECT_NE(copiedInner, inner);
            EXPECT_EQ(copiedInner->typePtr, listType);
            EXPECT_NE(copiedInner->internalRep.twoPtrValue.ptr1,
                      inner->internalRep.twoPtrValue.ptr1);
        }
        Tcl_DecrRefCount(copy);
        Tcl_DecrRefCount(c.source);
    }
    Tcl_DecrRefCount(one);
}

} // namespace
