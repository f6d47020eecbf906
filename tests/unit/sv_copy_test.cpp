// Sv_CopyObj: copies equal their source and share no memory with it, for
// the built-in types, registered copiers, and the string fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

// A structured test type: its internal representation is a heap-allocated
// counter. Dup shares nothing; its string is "box<n>".
struct Box {
    int value;
};

// Gives back the Box with Tcl_Free because both NewBox and BoxDup take it from Tcl_Alloc. The
// counter owns nothing further.
void
BoxFree(Tcl_Obj *objPtr)
{
    Tcl_Free(static_cast<char *>(objPtr->internalRep.otherValuePtr));
}

void BoxDup(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr);

// Builds the string from the counter alone: value 7 gives "box7", stored as five bytes with its
// terminating NUL while length is 4.
void
BoxString(Tcl_Obj *objPtr)
{
    std::string text = "box" + std::to_string(static_cast<Box *>(objPtr->internalRep.otherValuePtr)->value);
    objPtr->bytes = Thr_Alloc(text.size() + 1);
    std::memcpy(objPtr->bytes, text.c_str(), text.size() + 1);
    objPtr->length = static_cast<Tcl_Size>(text.size());
}

// Both types use the same four functions and differ only in address and name. Only copiedBoxType
// is given to Sv_AddObjTypeCopier, so the last two tests compare the fallback with a registered
// copier on otherwise equal objects.
const Tcl_ObjType boxType = {"svtestbox", BoxFree, BoxDup, BoxString, nullptr, TCL_OBJTYPE_V0};
const Tcl_ObjType copiedBoxType = {"svtestcopiedbox", BoxFree, BoxDup, BoxString, nullptr, TCL_OBJTYPE_V0};

// Takes the type from the source, so one function serves both box types. It leaves the string of
// dupPtr as it found it.
void
BoxDup(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr)
{
    auto *box = reinterpret_cast<Box *>(Tcl_Alloc(sizeof(Box)));
    box->value = static_cast<Box *>(srcPtr->internalRep.otherValuePtr)->value;
    dupPtr->internalRep.otherValuePtr = box;
    dupPtr->typePtr = srcPtr->typePtr;
}

// Counts runs of BoxCopier. It is never reset, so a test compares it with a value read beforehand.
int boxCopies = 0;

void
BoxCopier(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr)
{
    boxCopies++;
    BoxDup(srcPtr, dupPtr);
}

// A fresh object of type with the given counter and no string.
Tcl_Obj *
NewBox(const Tcl_ObjType *type, int value)
{
    Tcl_Obj *obj = Tcl_NewObj();
    // Tcl_NewObj starts with a valid empty string. Unless it is dropped here, the object would
    // read as "" and BoxString would never run.
    Tcl_InvalidateStringRep(obj);
    auto *box = reinterpret_cast<Box *>(Tcl_Alloc(sizeof(Box)));
    box->value = value;
    obj->internalRep.otherValuePtr = box;
    obj->typePtr = type;
    return obj;
}

// Holds a reference for the scope.
struct Ref {
    Tcl_Obj *obj;
    // Raises a fresh object from count 0 to 1, so the destructor's decrement frees it unless
    // someone else holds it.
    explicit Ref(Tcl_Obj *o) : obj(o) { Tcl_IncrRefCount(obj); }
    ~Ref() { Tcl_DecrRefCount(obj); }
};

TEST(SvCopy, PlainValuesAreEqualAndIndependent)
{
    // The explicit length of 4 keeps both zero bytes; a length found by strlen would stop after
    // "a".
    Tcl_Obj *bytes = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>("a\0b\0"), 4);
    Tcl_Obj *sources[] = {
        Tcl_NewStringObj("hello world", -1),
        Tcl_NewStringObj("", 0),
        Tcl_NewIntObj(42),
        Tcl_NewDoubleObj(2.5),
        Tcl_NewBooleanObj(1),
        Tcl_NewStringObj("with\0nul", 8),
        bytes,
    };
    for (Tcl_Obj *raw : sources) {
        Ref source(raw);
        Ref copy(Sv_CopyObj(source.obj));
        EXPECT_NE(copy.obj, source.obj);
        // The only reference is the one Ref just took, so Sv_CopyObj must return an object with
        // count 0.
        EXPECT_EQ(copy.obj->refCount, 1);
        Tcl_Size srcLength = 0;
        Tcl_Size copyLength = 0;
        const char *srcText = Tcl_GetStringFromObj(source.obj, &srcLength);
        const char *copyText = Tcl_GetStringFromObj(copy.obj, &copyLength);
        // Must stop the test on a mismatch, since the comparison below reads srcLength bytes from
        // both strings.
        ASSERT_EQ(copyLength, srcLength);
        EXPECT_EQ(std::memcmp(copyText, srcText, static_cast<size_t>(srcLength)), 0);
        // Empty strings are left out because Tcl points them at one shared static buffer, so equal
        // addresses are legitimate there.
        if (srcLength > 0) {
            EXPECT_NE(copyText, srcText);
        }
    }
}

TEST(SvCopy, ByteArrayKeepsItsBytesAndType)
{
    const unsigned char data[] = {'x', 0, 0xff, 0, 'y'};
    Ref source(Tcl_NewByteArrayObj(data, sizeof(data)));
    Ref copy(Sv_CopyObj(source.obj));
    Tcl_Size length = 0;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(copy.obj, &length);
    ASSERT_EQ(length, static_cast<int>(sizeof(data)));
    EXPECT_EQ(std::memcmp(bytes, data, sizeof(data)), 0);
    EXPECT_NE(bytes, Tcl_GetByteArrayFromObj(source.obj, nullptr));
}

TEST(SvCopy, IntegerWithoutStringGetsItOnDemand)
{
    Ref source(Tcl_NewLongObj(-123456789L));
    ASSERT_EQ(source.obj->bytes, nullptr);
    Ref copy(Sv_CopyObj(source.obj));
    EXPECT_EQ(copy.obj->typePtr, source.obj->typePtr);
    // Checked before Tcl_GetString below, which would create the string and hide one made during
    // copying.
    EXPECT_EQ(copy.obj->bytes, nullptr);
    long value = 0;
    EXPECT_EQ(Tcl_GetLongFromObj(nullptr, copy.obj, &value), TCL_OK);
    EXPECT_EQ(value, -123456789L);
    EXPECT_STREQ(Tcl_GetString(copy.obj), "-123456789");
    EXPECT_EQ(source.obj->bytes, nullptr);
}

TEST(SvCopy, ChangingTheCopyLeavesTheSource)
{
    Ref source(Tcl_NewStringObj("abc", -1));
    Ref copy(Sv_CopyObj(source.obj));
    // Appending needs an unshared object, which holds because Ref has the copy's single reference.
    Tcl_AppendToObj(copy.obj, "def", -1);
    EXPECT_STREQ(Tcl_GetString(source.obj), "abc");
    EXPECT_STREQ(Tcl_GetString(copy.obj), "abcdef");
}

TEST(SvCopy, UnregisteredTypeTravelsAsItsText)
{
    Ref source(NewBox(&boxType, 7));
    Ref copy(Sv_CopyObj(source.obj));
    // The source got its string; the copy is that text and nothing else.
    ASSERT_NE(source.obj->bytes, nullptr);
    EXPECT_STREQ(source.obj->bytes, "box7");
    EXPECT_EQ(copy.obj->typePtr, nullptr);
    EXPECT_STREQ(Tcl_GetString(copy.obj), "box7");
    EXPECT_NE(copy.obj->bytes, source.obj->bytes);
}

TEST(SvCopy, RegisteredCopierMakesATypedCopy)
{
    static bool registered = false;
    // Registers once per process, so repeating the test in the same run does not add the copier
    // again.
    if (!registered) {
        Sv_AddObjTypeCopier(&copiedBoxType, BoxCopier);
        registered = true;
    }
    Ref source(NewBox(&copiedBoxType, 9));
    int before = boxCopies;
    Ref copy(Sv_CopyObj(source.obj));
    EXPECT_EQ(boxCopies, before + 1);
    EXPECT_EQ(copy.obj->typePtr, &copiedBoxType);
    EXPECT_NE(copy.obj->internalRep.otherValuePtr, source.obj->internalRep.otherValuePtr);
    EXPECT_EQ(static_cast<Box *>(copy.obj->internalRep.otherValuePtr)->value, 9);
    // Neither had a string; the copy makes its own from its representation.
    EXPECT_EQ(source.obj->bytes, nullptr);
    EXPECT_STREQ(Tcl_GetString(copy.obj), "box9");
}

} // namespace
