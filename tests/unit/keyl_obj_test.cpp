// The keyed-list object type at C level: parsing, canonical text of wide and
// nested levels, growth of the item array, deep and wide paths, copy
// on write of duplicates, and the refused empty path component.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keyedlist/keyl_int.h"
#include "unit.h"

namespace {

// A referenced object that is released at the end of the scope.
struct ObjRef {
    Tcl_Obj *obj;
    explicit ObjRef(Tcl_Obj *o) : obj(o) { Tcl_IncrRefCount(obj); }
    explicit ObjRef(const std::string &text) : ObjRef(Tcl_NewStringObj(text.data(), static_cast<int>(text.size()))) {}
    ~ObjRef() { Tcl_DecrRefCount(obj); }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
};

std::string
Text(Tcl_Obj *obj)
{
    Tcl_Size length = 0;
    const char *bytes = Tcl_GetStringFromObj(obj, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

std::string
Result()
{
    return Tcl_GetStringResult(unitInterp);
}

std::vector<std::string>
Keys(Tcl_Obj *obj, const char *path = nullptr)
{
    Tcl_Obj *list = nullptr;
    EXPECT_EQ(Keyl_Keys(unitInterp, obj, path, &list), TCL_OK) << Result();
    std::vector<std::string> keys;
    if (list == nullptr) {
        return keys;
    }
    Tcl_IncrRefCount(list);
    Tcl_Size count = 0;
    Tcl_Obj **elems = nullptr;
    Tcl_ListObjGetElements(nullptr, list, &count, &elems);
    for (int i = 0; i < count; i++) {
        keys.push_back(Text(elems[i]));
    }
    Tcl_DecrRefCount(list);
    return keys;
}

std::string
Get(Tcl_Obj *obj, const char *path)
{
    Tcl_Obj *value = nullptr;
    int code = Keyl_Get(unitInterp, obj, path, &value);
    if (code == TCL_BREAK) {
        return "<none>";
    }
    if (code != TCL_OK) {
        return "<error " + Result() + ">";
    }
    return Text(value);
}

void
Set(Tcl_Obj *obj, const std::string &path, const std::string &value)
{
    ASSERT_EQ(Keyl_Set(unitInterp, obj, path.c_str(), Tcl_NewStringObj(value.c_str(), -1)), TCL_OK)
        << path << ": " << Result();
}

// The canonical list text of pairs, built by Tcl itself.
std::string
CanonicalText(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    ObjRef list(Tcl_NewObj());
    for (const auto &[key, value] : pairs) {
        Tcl_Obj *pair[2] = {Tcl_NewStringObj(key.c_str(), -1), Tcl_NewStringObj(value.c_str(), -1)};
        Tcl_ListObjAppendElement(nullptr, list.obj, Tcl_NewListObj(2, pair));
    }
    return Text(list.obj);
}

TEST(KeylParse, EmptyTextIsAnEmptyKeyedList)
{
    ObjRef obj(std::string(""));
    EXPECT_TRUE(Keys(obj.obj).empty());
    ASSERT_EQ(obj.obj->typePtr, &keylObjType);
    const KeylTable *table = Keyl_TableOf(obj.obj);
    EXPECT_EQ(table->used, 0);
    EXPECT_EQ(table->slots, 0);
    EXPECT_EQ(table->items, nullptr);
    Tcl_InvalidateStringRep(obj.obj);
    EXPECT_EQ(Text(obj.obj), "");
}

TEST(KeylParse, ReservesWithSlackAndKeepsRepeatedKeys)
{
    ObjRef obj(std::string("{a 1} {b 2} {a 3}"));
    EXPECT_EQ(Keys(obj.obj), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(Keyl_TableOf(obj.obj)->slots, 3 + KEYL_SLACK);
    EXPECT_EQ(Get(obj.obj, "a"), "1"); // the first of the repeats
}

TEST(KeylParse, RefusedTextLeavesTheObjectAsItWas)
{
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"{a 1} {b", "unmatched open brace in list"},
        {"{a 1} {{x}y}", "keyed list entry not a valid list, found \"{x}y\""},
        {"{a 1 2}", "keyed list entry must be a two element list, found \"a 1 2\""},
        {"a", "keyed list entry must be a two element list, found \"a\""},
        {"{a.b 1}", "keyed list key may not contain a \".\"; it is used as a separator in key paths"},
        {"{{} 1}", "keyed list key may not be an empty string"},
    };
    for (const Case &c : cases) {
        Tcl_ResetResult(unitInterp);
        ObjRef obj(std::string(c.text));
        Tcl_Obj *value = nullptr;
        EXPECT_EQ(Keyl_Get(unitInterp, obj.obj, "a", &value), TCL_ERROR) << c.text;
        EXPECT_EQ(Result(), c.message) << c.text;
        EXPECT_NE(obj.obj->typePtr, &keylObjType) << c.text;
        EXPECT_EQ(Text(obj.obj), c.text);
    }
    Tcl_ResetResult(unitInterp);
}

TEST(KeylCheckKey, RulesInOrder)
{
    struct Case {
        const char *key;
        int length;
        bool isPath;
        const char *message; // null: accepted
    };
    const Case cases[] = {
        {"a\0b", 3, true, "keyed list key may not be a binary string"},
        {"", 0, true, "keyed list key may not be an empty string"},
        {"a.b", 3, false, "keyed list key may not contain a \".\"; it is used as a separator in key paths"},
        {"a.b", 3, true, nullptr},
        {"a", 1, false, nullptr},
    };
    for (const Case &c : cases) {
        Tcl_SetObjResult(unitInterp, Tcl_NewStringObj("stale", -1));
        int code = Keyl_CheckKey(unitInterp, c.key, c.length, c.isPath);
        if (c.message == nullptr) {
            EXPECT_EQ(code, TCL_OK) << c.key;
        } else {
            EXPECT_EQ(code, TCL_ERROR) << c.key;
            EXPECT_EQ(Result(), c.message) << c.key;
        }
    }
    Tcl_ResetResult(unitInterp);
}

// Wide levels: the text must be the canonical list, and parse back into the
// same items in the same order.
TEST(KeylText, WideListsPrintAsCanonicalText)
{
    for (int width : {0, 1, 31, 32, 33, 200}) {
        ObjRef obj(Keyl_NewObj());
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < width; i++) {
            std::string key = "k" + std::to_string(i);
            std::string value = (i % 3 == 0) ? "v " + std::to_string(i) : "{" + std::to_string(i);
            Set(obj.obj, key, value);
            pairs.emplace_back(key, value);
        }
        std::string text = Text(obj.obj);
        EXPECT_EQ(text, CanonicalText(pairs)) << width;

        ObjRef parsed(text);
        std::vector<std::string> keys = Keys(parsed.obj);
        ASSERT_EQ(keys.size(), pairs.size()) << width;
        for (size_t i = 0; i < pairs.size(); i++) {
            EXPECT_EQ(keys[i], pairs[i].first);
            EXPECT_EQ(Get(parsed.obj, pairs[i].first.c_str()), pairs[i].second);
        }
    }
}

// Text that Tcl's list quoting finds hard: braces on their own, backslashes
// (also before a newline or at the end), quotes, brackets, a leading "#".
std::string
RandomText(std::mt19937 &rng, bool isKey)
{
    static const char *const pieces[] = {"a", "b", " ", "{", "}", "\\", "\"", "[", "]", "$",
                                         ";", "#", "\n", "\t", "\\\n", "\xc3\xa9", "{}", "x y"};
    std::string text;
    for (int n = static_cast<int>(rng() % 5); n > 0; n--) {
        text += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    return isKey && text.empty() ? "k" : text;
}

// A random level nested up to depth more levels, built item by item (so
// repeated keys stay), and in *expected the text Tcl's own lists give it.
// Some nested levels have a text of their own already: one parsed from
// text with extra blanks, which must be printed as it is.
Tcl_Obj *
RandomLevel(std::mt19937 &rng, int depth, std::string *expected)
{
    Tcl_Obj *level = Keyl_NewObj();
    ObjRef pairs(Tcl_NewObj());
    for (int n = static_cast<int>(rng() % 4); n > 0; n--) {
        std::string key = RandomText(rng, true);
        std::string valueText;
        Tcl_Obj *value = nullptr;
        switch (depth > 0 ? rng() % 3 : 0) {
        case 0:
            valueText = RandomText(rng, false);
            value = Tcl_NewStringObj(valueText.data(), static_cast<int>(valueText.size()));
            break;
        case 1:
            value = RandomLevel(rng, depth - 1, &valueText);
            break;
        default: {
            std::string nested;
            ObjRef built(RandomLevel(rng, depth - 1, &nested));
            valueText = "  " + Text(built.obj) + " ";
            value = Tcl_NewStringObj(valueText.data(), static_cast<int>(valueText.size()));
            Tcl_Obj *keys = nullptr;
            EXPECT_EQ(Keyl_Keys(unitInterp, value, nullptr, &keys), TCL_OK) << valueText;
            ObjRef keyList(keys);
            EXPECT_EQ(value->typePtr, &keylObjType);
            break;
        }
        }
        Keyl_Reserve(Keyl_TableOf(level), 1);
        Keyl_Append(Keyl_TableOf(level), key.c_str(), static_cast<int>(key.size()), value);
        Tcl_Obj *pair[2] = {Tcl_NewStringObj(key.c_str(), -1),
                            Tcl_NewStringObj(valueText.data(), static_cast<int>(valueText.size()))};
        Tcl_ListObjAppendElement(nullptr, pairs.obj, Tcl_NewListObj(2, pair));
    }
    Tcl_InvalidateStringRep(level);
    *expected = Text(pairs.obj);
    return level;
}

// Nested levels without a text are printed in place, not through Tcl's
// list quoting; the text must still be exactly what Tcl's lists give, and
// parse back to the same levels.
TEST(KeylText, NestedLevelsPrintAsTclListsWould)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; round++) {
        std::string expected;
        ObjRef level(RandomLevel(rng, 1 + round % 4, &expected));
        ASSERT_EQ(Text(level.obj), expected) << "round " << round;

        ObjRef parsed(expected);
        Tcl_Obj *keys = nullptr;
        ASSERT_EQ(Keyl_Keys(unitInterp, parsed.obj, nullptr, &keys), TCL_OK) << expected;
        ObjRef keyList(keys);
        Tcl_InvalidateStringRep(parsed.obj);
        EXPECT_EQ(Text(parsed.obj), expected) << "round " << round;
    }
}

TEST(KeylReserve, GrowsBySlackOnlyWhenFull)
{
    ObjRef obj(Keyl_NewObj());
    Set(obj.obj, "k0", "x");
    EXPECT_EQ(Keyl_TableOf(obj.obj)->slots, 1 + KEYL_SLACK);
    for (int i = 1; i <= KEYL_SLACK; i++) {
        Set(obj.obj, "k" + std::to_string(i), "x");
    }
    EXPECT_EQ(Keyl_TableOf(obj.obj)->slots, 1 + KEYL_SLACK); // exactly full now
    Set(obj.obj, "one-more", "x");
    EXPECT_EQ(Keyl_TableOf(obj.obj)->slots, 2 * (1 + KEYL_SLACK));
    // Deleting never shrinks the array.
    for (int i = 0; i <= KEYL_SLACK; i++) {
        ASSERT_EQ(Keyl_Delete(unitInterp, obj.obj, ("k" + std::to_string(i)).c_str()), TCL_OK);
    }
    EXPECT_EQ(Keys(obj.obj), (std::vector<std::string>{"one-more"}));
    EXPECT_EQ(Keyl_TableOf(obj.obj)->slots, 2 * (1 + KEYL_SLACK));
}

TEST(KeylSet, OverwriteKeepsPositionAndNewKeysAppend)
{
    ObjRef obj(std::string("{a 1} {b 2}"));
    Set(obj.obj, "a", "3");
    EXPECT_EQ(Text(obj.obj), "{a 3} {b 2}");
    Set(obj.obj, "c", "4");
    EXPECT_EQ(Text(obj.obj), "{a 3} {b 2} {c 4}");
}

// Deep paths: every missing level is created, the text nests, and deleting
// the innermost key removes every level it leaves empty, up to the top.
TEST(KeylPath, DeepCreationAndRemovalUpward)
{
    for (int depth : {1, 2, 3, 40}) {
        ObjRef obj(Keyl_NewObj());
        std::string path = "l0";
        for (int i = 1; i < depth; i++) {
            path += ".l" + std::to_string(i);
        }
        Set(obj.obj, path, "leaf");
        Set(obj.obj, "side", "s");
        EXPECT_EQ(Get(obj.obj, path.c_str()), "leaf");
        if (depth == 3) {
            ObjRef expect(std::string("{l0 {{l1 {{l2 leaf}}}}} {side s}"));
            EXPECT_EQ(Text(obj.obj), Text(expect.obj));
        }
        // A missing key above the last component is "not found", not an error.
        EXPECT_EQ(Get(obj.obj, ("zz." + path).c_str()), "<none>");
        EXPECT_EQ(Keyl_Delete(unitInterp, obj.obj, ("l0.zz." + path).c_str()), depth == 1 ? TCL_ERROR : TCL_BREAK);
        Tcl_ResetResult(unitInterp);

        ASSERT_EQ(Keyl_Delete(unitInterp, obj.obj, path.c_str()), TCL_OK) << Result();
        EXPECT_EQ(Keys(obj.obj), (std::vector<std::string>{"side"})) << depth;
        EXPECT_EQ(Text(obj.obj), "{side s}");
    }
}

TEST(KeylPath, NestedLevelThatIsNotAKeyedListFails)
{
    ObjRef obj(std::string("{a 1}"));
    for (const char *path : {"a.b", "a.b.c"}) {
        Tcl_ResetResult(unitInterp);
        Tcl_Obj *got = nullptr;
        EXPECT_EQ(Keyl_Get(unitInterp, obj.obj, path, &got), TCL_ERROR);
        EXPECT_EQ(Result(), "keyed list entry must be a two element list, found \"1\"");
        Tcl_ResetResult(unitInterp);
        ObjRef value(Tcl_NewIntObj(2));
        EXPECT_EQ(Keyl_Set(unitInterp, obj.obj, path, value.obj), TCL_ERROR);
        EXPECT_EQ(Result(), "keyed list entry must be a two element list, found \"1\"");
        EXPECT_EQ(Text(obj.obj), "{a 1}");
    }
    Tcl_ResetResult(unitInterp);
}

// The item that a delete removes is the path's item in the deepest level
// that keeps another one; the levels below it go with it.
TEST(KeylPath, DeleteRemovesEveryLevelItEmpties)
{
    struct Case {
        const char *text;
        const char *path;
        const char *after;
    };
    const Case cases[] = {
        {"{a {{b {{c 1}}} {x 2}}}", "a.b.c", "{a {{x 2}}}"},
        {"{a {{b {{c 1} {d 2}}}}}", "a.b.c", "{a {{b {{d 2}}}}}"},
        {"{a {{b {{c 1}}}}}", "a.b.c", ""},
        {"{a {{b {{c 1}}}}} {z 0}", "a.b.c", "{z 0}"},
        {"{a {{b 1} {b 2}}}", "a.b", "{a {{b 2}}}"}, // the first of repeated keys
        {"{a {{b {{c 1}}} {b 3}}}", "a.b.c", "{a {{b 3}}}"},
    };
    for (const Case &c : cases) {
        ObjRef obj(std::string(c.text));
        ASSERT_EQ(Keyl_Delete(unitInterp, obj.obj, c.path), TCL_OK) << c.text << ": " << Result();
        EXPECT_EQ(Text(obj.obj), c.after) << c.text;
    }
}

// A change that fails, or a delete that finds nothing, leaves the text of
// every level as it was, even one that is not in canonical form.
TEST(KeylPath, FailedChangeLeavesEveryTextAsItWas)
{
    const std::string text = "{a  {{b   1}  {n {{m  2}}}}}   {c 1}";
    ObjRef obj(text);
    ASSERT_EQ(Get(obj.obj, "a.n.m"), "2"); // every level on the path parsed
    ObjRef value(Tcl_NewIntObj(9));
    EXPECT_EQ(Keyl_Set(unitInterp, obj.obj, "a.b.x", value.obj), TCL_ERROR);
    EXPECT_EQ(Keyl_Set(unitInterp, obj.obj, "a.n.m.x", value.obj), TCL_ERROR);
    EXPECT_EQ(Keyl_Delete(unitInterp, obj.obj, "a.n.q"), TCL_BREAK);
    EXPECT_EQ(Keyl_Delete(unitInterp, obj.obj, "a.b.x"), TCL_ERROR);
    Tcl_ResetResult(unitInterp);
    EXPECT_EQ(Text(obj.obj), text);
    Tcl_Obj *level = nullptr;
    ASSERT_EQ(Keyl_Get(unitInterp, obj.obj, "a", &level), TCL_OK);
    EXPECT_EQ(Text(level), "{b   1}  {n {{m  2}}}");
    // A change that succeeds renews the texts on its path only.
    Set(obj.obj, "a.n.m", "3");
    EXPECT_EQ(Text(obj.obj), "{a {{b 1} {n {{m 3}}}}} {c 1}");
}

TEST(KeylPath, KeysOfANestedLevel)
{
    ObjRef obj(std::string("{a {{x 1} {y 2} {z {{deep 1}}}}} {b 2}"));
    EXPECT_EQ(Keys(obj.obj, "a"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(Keys(obj.obj, "a.z"), (std::vector<std::string>{"deep"}));
    EXPECT_EQ(Keys(obj.obj, ""), (std::vector<std::string>{"a", "b"}));
    Tcl_Obj *list = nullptr;
    EXPECT_EQ(Keyl_Keys(unitInterp, obj.obj, "a.q", &list), TCL_BREAK);
    EXPECT_EQ(list, nullptr);
}

// An empty component would store an item no path reaches and no parser
// accepts; the set is refused and nothing changes.
TEST(KeylSet, EmptyComponentIsRefused)
{
    for (const char *path : {"", "a.", "a..b", ".a", "n.", "n.m."}) {
        ObjRef obj(std::string("{a 1} {n {{m 2}}}"));
        ObjRef value(Tcl_NewIntObj(9));
        std::string before = Text(obj.obj);
        ASSERT_EQ(Keys(obj.obj).size(), 2u);
        Tcl_ResetResult(unitInterp);
        EXPECT_EQ(Keyl_Set(unitInterp, obj.obj, path, value.obj), TCL_ERROR) << path;
        EXPECT_EQ(Result(), "keyed list key may not be an empty string") << path;
        Tcl_InvalidateStringRep(obj.obj);
        EXPECT_EQ(Text(obj.obj), before) << path;
    }
    Tcl_ResetResult(unitInterp);
}

// A duplicate shares its nested levels with the source; a change through
// either one must copy the level first.
TEST(KeylDup, ChangeThroughADuplicateLeavesTheSourceAlone)
{
    ObjRef src(std::string("{a {{b 1} {c {{d 2}}}}} {e 3}"));
    ASSERT_EQ(Get(src.obj, "a.c.d"), "2");
    ObjRef dup(Tcl_DuplicateObj(src.obj));
    ASSERT_EQ(dup.obj->typePtr, &keylObjType);
    EXPECT_EQ(Keyl_TableOf(dup.obj)->items[0].valuePtr, Keyl_TableOf(src.obj)->items[0].valuePtr);

    Set(dup.obj, "a.b", "changed");
    Set(dup.obj, "a.c.d", "deep");
    ASSERT_EQ(Keyl_Delete(unitInterp, dup.obj, "e"), TCL_OK);
    EXPECT_EQ(Get(dup.obj, "a.b"), "changed");
    EXPECT_EQ(Get(dup.obj, "a.c.d"), "deep");

    EXPECT_EQ(Get(src.obj, "a.b"), "1");
    EXPECT_EQ(Get(src.obj, "a.c.d"), "2");
    EXPECT_EQ(Text(src.obj), "{a {{b 1} {c {{d 2}}}}} {e 3}");

    // Deleting through the source now must not reach into the duplicate.
    ObjRef dup2(Tcl_DuplicateObj(src.obj));
    ASSERT_EQ(Keyl_Delete(unitInterp, src.obj, "a.c.d"), TCL_OK);
    EXPECT_EQ(Get(src.obj, "a.c"), "<none>");
    EXPECT_EQ(Get(dup2.obj, "a.c.d"), "2");
}

TEST(KeylSet, StoresTheGivenObjectWithItsOwnReference)
{
    ObjRef obj(Keyl_NewObj());
    ObjRef value(std::string("v"));
    ASSERT_EQ(Keyl_Set(unitInterp, obj.obj, "x.y", value.obj), TCL_OK);
    Tcl_Obj *got = nullptr;
    ASSERT_EQ(Keyl_Get(unitInterp, obj.obj, "x.y", &got), TCL_OK);
    EXPECT_EQ(got, value.obj);
    EXPECT_EQ(value.obj->refCount, 2);
    ASSERT_EQ(Keyl_Set(unitInterp, obj.obj, "x.y", value.obj), TCL_OK); // same object again
    EXPECT_EQ(value.obj->refCount, 2);
    ASSERT_EQ(Keyl_Delete(unitInterp, obj.obj, "x.y"), TCL_OK);
    EXPECT_EQ(value.obj->refCount, 1);
}

} // namespace
