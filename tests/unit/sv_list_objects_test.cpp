// Object-level behaviour of the shared list commands that scripts cannot
// see: lpop hands over the stored element itself, lset changes only the
// innermost list, and list copies share no internal representation with
// their source, empty lists included.
#include <gtest/gtest.h>

#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

// The stored value of q(k); the bucket is released again before returning,
// so the pointer is only compared, never used.
Tcl_Obj *
StoredValue()
{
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

TEST_F(SvListObjects, LsetKeepsTheOuterListsAndSiblings)
{
    EvalOk("tsv::set q k {{a b} {c d} e}; tsv::llength q k");
    Tcl_Obj *top = StoredValue();
    Tcl_Obj *inner = Element(top, 1);
    Tcl_Obj *sibling = Element(top, 0);
    Tcl_Obj *untouched = Element(inner, 1);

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
