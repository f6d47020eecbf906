// Shared list commands (tsv::lpop ... tsv::lset, and the blocking
// tsv::bpop and tsv::bpush), their index syntax, the nested store of
// tsv::lset and the copier that lets list values cross threads as lists.
// Each command holds one bucket lock, through its SvElementAccess, and
// nothing else; a blocking command that must wait lets it go first and
// waits in sv_wait.cpp. The table builder takes its own once-mutex, then
// the store's registry mutex.
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>

#include "sharedvars/sv_int.h"

namespace {

Thr_Once svListOnce;

// Access flags of the commands that create a missing array and element.
constexpr int SV_LIST_CREATE = SV_MAKE_ARRAY | SV_MAKE_ITEM;

// Clamps an insertion point to 0 ... length.
Tcl_Size
Sv_ClampInsert(Tcl_Size index, Tcl_Size length)
{
    return index < 0 ? 0 : (index > length ? length : index);
}

// Copies count argument words for the store into a Tcl_Alloc array, each
// holding one reference; Sv_FreeCopies gives them back.
Tcl_Obj **
Sv_CopyWords(Tcl_Size count, Tcl_Obj *const words[])
{
    if (count == 0) {
        return nullptr;
    }
    auto **copies = reinterpret_cast<Tcl_Obj **>(Tcl_Alloc(count * sizeof(Tcl_Obj *)));
    for (Tcl_Size i = 0; i < count; i++) {
        copies[i] = Sv_CopyObj(words[i]);
        Tcl_IncrRefCount(copies[i]);
    }
    return copies;
}

void
Sv_FreeCopies(Tcl_Size count, Tcl_Obj **copies)
{
    for (Tcl_Size i = 0; i < count; i++) {
        Tcl_DecrRefCount(copies[i]);
    }
    if (copies != nullptr) {
        Tcl_Free(reinterpret_cast<char *>(copies));
    }
}

// Replaces count elements of item's list from first on by copies of the
// given words; the list keeps its own references to the copies.
int
Sv_ReplaceWithCopies(Tcl_Interp *interp, SvItem *item, Tcl_Size first, Tcl_Size count, int nwords,
                     Tcl_Obj *const words[]) REQUIRES(item->bucket->lock)
{
    Tcl_Obj **copies = Sv_CopyWords(nwords, words);
    int status = Sv_ListReplace(interp, item, first, count, nwords, copies);
    Sv_FreeCopies(nwords, copies);
    return status;
}

// True when text has the form of a number with a leading zero (blanks, an
// optional sign, "0", digits, blanks): such a text failed as an octal number.
bool
Sv_LooksLikeOctal(const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p)) {
        p++;
    }
    if (*p == '+' || *p == '-') {
        p++;
    }
    if (*p != '0') {
        return false;
    }
    while (std::isdigit(*p)) {
        p++;
    }
    while (std::isspace(*p)) {
        p++;
    }
    return *p == '\0';
}

// Index of the element at each level of a tsv::lset path; the indices were
// all read once already, so this cannot fail.
Tcl_Obj *
Sv_LsetChild(Tcl_Obj *list, Tcl_Obj *indexObj, Tcl_Size *indexPtr)
{
    Tcl_Size length = 0;
    Tcl_Obj **elems = nullptr;
    Tcl_ListObjGetElements(nullptr, list, &length, &elems);
    Sv_GetListIndex(nullptr, indexObj, length - 1, indexPtr);
    return elems[*indexPtr];
}

// Reads the optional timeout word of a blocking command (absent: -1, no
// limit) with Thr_GetInt.
int
Sv_GetTimeout(Tcl_Interp *interp, const SvElementAccess &access, int at, Tcl_Obj *const objv[],
              int *timeoutPtr)
{
    *timeoutPtr = -1;
    if (access.words() <= at) {
        return TCL_OK;
    }
    return Thr_GetInt(interp, objv[access.offset() + at], timeoutPtr);
}

// Reads the limit of tsv::bpush: an integer (Thr_GetInt), at least 1.
int
Sv_GetLimit(Tcl_Interp *interp, Tcl_Obj *limitObj, int *limitPtr)
{
    if (Thr_GetInt(interp, limitObj, limitPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    if (*limitPtr < 1) {
        Tcl_AppendResult(interp, "bad limit \"", Tcl_GetString(limitObj),
                         "\": must be at least 1", nullptr);
        return TCL_ERROR;
    }
    return TCL_OK;
}

// The array and key a blocking command waits on, kept past the release of
// the bucket: its words by name; through a handle, the names the element
// has when the command starts (a wait is on names, not on a record).
struct SvListNames {
    Tcl_Obj *array = nullptr;
    Tcl_Obj *key = nullptr;

    SvListNames(const SvListNames &) = delete;
    SvListNames &operator=(const SvListNames &) = delete;
    SvListNames() = default;
    ~SvListNames()
    {
        if (array != nullptr) {
            Tcl_DecrRefCount(array);
            Tcl_DecrRefCount(key);
        }
    }
    void Keep(Tcl_Obj *arrayObj, Tcl_Obj *keyObj)
    {
        array = arrayObj;
        key = keyObj;
        Tcl_IncrRefCount(array);
        Tcl_IncrRefCount(key);
    }
    void KeepOf(ClientData clientData, SvItem *item, Tcl_Obj *const objv[])
        REQUIRES(item->bucket->lock)
    {
        if (clientData == nullptr) {
            Keep(objv[1], objv[2]);
            return;
        }
        Sv_HoldsArray(item->array); // a live element's array shares its bucket
        Keep(Tcl_NewStringObj(Sv_ArrayName(item->array), -1),
             Tcl_NewStringObj(Sv_ItemKey(item), -1));
    }
    const char *Array() const { return Tcl_GetString(array); }
    const char *Key() const { return Tcl_GetString(key); }
};

// The rest of tsv::bpop once its access let the bucket go: waits when
// nothing was taken at once, then stores the element in the variable; one
// that cannot be set gives it back to the head of the list.
int
Sv_BpopFinish(Tcl_Interp *interp, const SvListNames &names, Tcl_Obj *element, int timeout,
              Tcl_Obj *varName)
{
    if (element == nullptr) {
        if (Sv_WaitTake(interp, names.Array(), names.Key(), timeout, &element) != TCL_OK) {
            return TCL_ERROR;
        }
        if (element == nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
            return TCL_OK;
        }
    }
    Tcl_Obj *stored = Tcl_ObjSetVar2(interp, varName, nullptr, element, TCL_LEAVE_ERR_MSG);
    if (stored == nullptr) {
        Sv_ReturnHead(names.Array(), names.Key(), element);
        Tcl_DecrRefCount(element);
        return TCL_ERROR;
    }
    Tcl_DecrRefCount(element);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}

// The rest of tsv::bpush once its access let the bucket go.
int
Sv_BpushFinish(Tcl_Interp *interp, const SvListNames &names, Tcl_Obj *value, int limit,
               int timeout, int done)
{
    if (!done &&
        Sv_WaitGive(interp, names.Array(), names.Key(), value, limit, timeout, &done) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(done));
    return TCL_OK;
}

} // namespace

int
Sv_GetListIndex(Tcl_Interp *interp, Tcl_Obj *indexObj, Tcl_Size endValue, Tcl_Size *indexPtr)
{
    Tcl_Size length = 0;
    const char *text = Tcl_GetStringFromObj(indexObj, &length);
    if (text[0] == 'e' && std::strncmp(text, "end", length < 3 ? length : 3) == 0) {
        if (length <= 3) {
            *indexPtr = endValue;
            return TCL_OK;
        }
        if (text[3] == '-') {
            Tcl_Obj *offsetObj = Tcl_NewStringObj(text + 3, -1);
            Tcl_IncrRefCount(offsetObj);
            Tcl_Size offset = 0;
            int code = Thr_GetSizeFromObj(interp, offsetObj, &offset);
            Tcl_DecrRefCount(offsetObj);
            if (code != TCL_OK) {
                return TCL_ERROR;
            }
            // The offset may be anything Tcl reads (8.6 wraps what passes
            // the int range): the sum is held to the range of a size, as an
            // index that far out is out of range either way.
            Tcl_Size index = 0;
            if (__builtin_add_overflow(endValue, offset, &index)) {
                index = offset < 0 ? std::numeric_limits<Tcl_Size>::min() : TCL_SIZE_MAX;
            }
            *indexPtr = index;
            return TCL_OK;
        }
    } else if (Thr_GetSizeFromObj(nullptr, indexObj, indexPtr) == TCL_OK) {
        return TCL_OK;
    }
    if (interp != nullptr) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "bad index \"", text, "\": must be integer or end?-integer?",
                         nullptr);
        if (Sv_LooksLikeOctal(text)) {
            Tcl_AppendResult(interp, " (looks like invalid octal number)", nullptr);
        }
    }
    return TCL_ERROR;
}

Tcl_Obj *
Sv_LsetPath(Tcl_Interp *interp, Tcl_Obj *listObj, Tcl_Size indexCount, Tcl_Obj *const indexObjs[],
            Tcl_Obj *valueObj)
{
    // One index word is itself the list of indices: {1 0} equals 1 0.
    if (indexCount == 1 && Tcl_ListObjGetElements(interp, indexObjs[0], &indexCount,
                                                  const_cast<Tcl_Obj ***>(&indexObjs)) != TCL_OK) {
        return nullptr;
    }
    if (indexCount == 0) {
        return listObj;
    }

    // Walk down to the innermost list, checking every level before anything
    // is stored, so that a failure leaves the value as it was.
    Tcl_Obj *current = listObj;
    Tcl_Size index = 0;
    for (int level = 0;; level++) {
        Tcl_Size length = 0;
        Tcl_Obj **elems = nullptr;
        if (Tcl_ListObjGetElements(interp, current, &length, &elems) != TCL_OK ||
            Sv_GetListIndex(interp, indexObjs[level], length - 1, &index) != TCL_OK) {
            return nullptr;
        }
        if (index < 0 || index >= length) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("list index out of range", -1));
            return nullptr;
        }
        if (level == indexCount - 1) {
            break;
        }
        Tcl_Obj *child = elems[index];
        if (Tcl_IsShared(child)) {
            // Values in the store are never shared; should one ever be, give
            // this path its own copy rather than change another value too.
            child = Tcl_DuplicateObj(child);
            Tcl_ListObjReplace(nullptr, current, index, 1, 1, &child);
        }
        current = child;
    }

    // Store into the innermost list in place; the lists above it keep their
    // elements and only lose their now stale texts.
    Tcl_Obj *copy = Sv_CopyObj(valueObj);
    Tcl_ListObjReplace(nullptr, current, index, 1, 1, &copy);
    Tcl_Obj *outer = listObj;
    for (int level = 0; level < indexCount - 1; level++) {
        Tcl_InvalidateStringRep(outer);
        outer = Sv_LsetChild(outer, indexObjs[level], &index);
    }
    return listObj;
}

void
Sv_CopyListObj(Tcl_Obj *source, Tcl_Obj *destination)
{
    Tcl_Size length = 0;
    Tcl_Obj **elems = nullptr;
    Tcl_ListObjGetElements(nullptr, source, &length, &elems);
    if (length > 0) {
        auto **copies = reinterpret_cast<Tcl_Obj **>(Tcl_Alloc(length * sizeof(Tcl_Obj *)));
        for (Tcl_Size i = 0; i < length; i++) {
            copies[i] = Sv_CopyObj(elems[i]);
        }
        Tcl_SetListObj(destination, length, copies);
        Tcl_Free(reinterpret_cast<char *>(copies));
        return;
    }
    // An empty list gets an internal representation of its own: duplicating
    // the source's would share it, and its reference count, between threads.
    Tcl_ConvertToType(nullptr, destination, source->typePtr);
}

namespace {

// tsv::lpush with the copy of its element made, no reference held: inserts
// it, and the list owns it from then on (*insertedPtr set).
int
Sv_LpushCopy(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
             Tcl_Obj *copy, bool *insertedPtr)
{
    SvElementAccess access(clientData, interp, objc, objv, SV_LIST_CREATE,
                           {1, -1, false, "element ?index?"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    int n = access.words();
    Tcl_Size length = 0;
    if (Sv_ListLength(interp, access.item, &length) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Size index = 0;
    if (n >= 2 && Sv_GetListIndex(interp, objv[off + 1], length, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    index = Sv_ClampInsert(index, length);
    if (Sv_ListInsert(interp, access.item, index, copy) != TCL_OK) {
        return TCL_ERROR;
    }
    *insertedPtr = true;
    return access.Release(SV_CHANGED);
}

} // namespace

// tsv::lpop array key ?index?
int
Sv_LpopObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0, {0, 1, false, "?index?"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    int n = access.words();
    Tcl_Size length = 0;
    if (Sv_ListLength(interp, access.item, &length) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Size index = 0;
    if (n == 1 && Sv_GetListIndex(interp, objv[off], length - 1, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (index >= 0 && index < length) {
        Tcl_Obj *popped = nullptr;
        Sv_ListTake(nullptr, access.item, index, &popped);
        Tcl_SetObjResult(interp, popped);
        Tcl_DecrRefCount(popped);
    }
    return access.Release(SV_CHANGED);
}

// tsv::lpush array key element ?index?
int
Sv_LpushObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // The element's copy is made before the bucket is taken, so that the
    // hold covers only the insertion; the word is there whenever the
    // command's words fit (by name or through a handle, it follows the
    // element's address). Once in the list the copy is the store's, and
    // only a copy left out is this thread's to free.
    int element = clientData != nullptr ? 2 : 3;
    Tcl_Obj *copy = objc > element ? Sv_CopyObj(objv[element]) : Tcl_NewObj();
    bool inserted = false;
    int code = Sv_LpushCopy(clientData, interp, objc, objv, copy, &inserted);
    if (!inserted) {
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(copy);
    }
    return code;
}

// tsv::lappend array key value ?value ...?
int
Sv_LappendObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, SV_LIST_CREATE,
                           {1, -1, false, "value ?value ...?"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    Tcl_Obj *list = Sv_OwnValue(access.item);
    for (int i = off; i < objc; i++) {
        Tcl_Obj *copy = Sv_CopyObj(objv[i]);
        Tcl_IncrRefCount(copy);
        int status = Tcl_ListObjAppendElement(interp, list, copy);
        Tcl_DecrRefCount(copy);
        if (status != TCL_OK) {
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, Sv_CopyObj(list));
    return access.Release(SV_CHANGED);
}

// tsv::lreplace array key first last ?element ...?
int
Sv_LreplaceObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0,
                           {2, -1, false, "first last ?element ...?"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    Tcl_Size length = 0;
    Tcl_Size first = 0;
    Tcl_Size last = 0;
    if (Sv_ListLength(interp, access.item, &length) != TCL_OK ||
        Sv_GetListIndex(interp, objv[off], length - 1, &first) != TCL_OK ||
        Sv_GetListIndex(interp, objv[off + 1], length - 1, &last) != TCL_OK) {
        return TCL_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    if (length > 0 && first >= length) {
        Tcl_AppendResult(interp, "list doesn't have element ", Tcl_GetString(objv[off]), nullptr);
        return TCL_ERROR;
    }
    if (last >= length) {
        last = length - 1;
    }
    Tcl_Size count = first <= last ? last - first + 1 : 0;
    if (Sv_ReplaceWithCopies(interp, access.item, first, count, objc - off - 2, objv + off + 2) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    return access.Release(SV_CHANGED);
}

// tsv::linsert array key index element ?element ...?
int
Sv_LinsertObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, SV_LIST_CREATE,
                           {2, -1, false, "index element ?element ...?"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    Tcl_Size length = 0;
    Tcl_Size index = 0;
    if (Sv_ListLength(interp, access.item, &length) != TCL_OK ||
        Sv_GetListIndex(interp, objv[off], length, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    index = Sv_ClampInsert(index, length);
    if (Sv_ReplaceWithCopies(interp, access.item, index, 0, objc - off - 1, objv + off + 1) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    return access.Release(SV_CHANGED);
}

// tsv::llength array key
int
Sv_LlengthObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0);
    if (!access.ok()) {
        return TCL_ERROR;
    }
    Tcl_Size length = 0;
    int status = Sv_ListLength(interp, access.item, &length);
    if (status == TCL_OK) {
        Tcl_SetObjResult(interp, Tcl_NewWideIntObj(length));
    }
    return status;
}

// tsv::lindex array key index
int
Sv_LindexObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0, {1, 1, false, "index"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    Tcl_Size length = 0;
    Tcl_Obj **elems = nullptr;
    Tcl_Size index = 0;
    if (Sv_ListElements(interp, access.item, &length, &elems) != TCL_OK ||
        Sv_GetListIndex(interp, objv[off], length - 1, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (index >= 0 && index < length) {
        Tcl_SetObjResult(interp, Sv_CopyObj(elems[index]));
    }
    return TCL_OK;
}

// tsv::lrange array key first last
int
Sv_LrangeObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0, {2, 2, false, "first last"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    Tcl_Size length = 0;
    Tcl_Obj **elems = nullptr;
    Tcl_Size first = 0;
    Tcl_Size last = 0;
    if (Sv_ListElements(interp, access.item, &length, &elems) != TCL_OK ||
        Sv_GetListIndex(interp, objv[off], length - 1, &first) != TCL_OK ||
        Sv_GetListIndex(interp, objv[off + 1], length - 1, &last) != TCL_OK) {
        return TCL_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    if (last >= length) {
        last = length - 1;
    }
    if (first <= last) {
        Tcl_Size count = last - first + 1;
        Tcl_Obj **copies = Sv_CopyWords(count, elems + first);
        Tcl_SetObjResult(interp, Tcl_NewListObj(count, copies));
        Sv_FreeCopies(count, copies);
    }
    return TCL_OK;
}

// tsv::lsearch array key ?mode? pattern
int
Sv_LsearchObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const modes[] = {"-exact", "-glob", "-regexp", nullptr};
    enum class SvSearchMode { EXACT, GLOB, REGEXP };

    SvElementAccess access(clientData, interp, objc, objv, 0, {1, 2, false, "?mode? pattern"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    int n = access.words();
    int modeIndex = static_cast<int>(SvSearchMode::GLOB);
    if (n == 2 &&
        Tcl_GetIndexFromObj(interp, objv[off], modes, "search mode", 0, &modeIndex) != TCL_OK) {
        return TCL_ERROR;
    }
    auto mode = static_cast<SvSearchMode>(modeIndex);
    Tcl_Obj *patternObj = objv[objc - 1];
    Tcl_Size length = 0;
    Tcl_Obj **elems = nullptr;
    if (Sv_ListElements(interp, access.item, &length, &elems) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Size patternLength = 0;
    const char *pattern = Tcl_GetStringFromObj(patternObj, &patternLength);
    Tcl_Size found = -1;
    for (Tcl_Size i = 0; i < length && found < 0; i++) {
        int match = 0;
        switch (mode) {
        case SvSearchMode::EXACT: {
            Tcl_Size elemLength = 0;
            const char *text = Tcl_GetStringFromObj(elems[i], &elemLength);
            match = elemLength == patternLength && std::memcmp(text, pattern, elemLength) == 0;
            break;
        }
        case SvSearchMode::GLOB:
            match = Tcl_StringMatch(Tcl_GetString(elems[i]), pattern);
            break;
        case SvSearchMode::REGEXP:
            match = Tcl_RegExpMatchObj(interp, elems[i], patternObj);
            if (match < 0) {
                return TCL_ERROR;
            }
            break;
        }
        if (match) {
            found = i;
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(found));
    return TCL_OK;
}

// tsv::lset array key index ?index...? value
int
Sv_LsetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, 0,
                           {2, -1, false, "index ?index...? value"});
    if (!access.ok()) {
        return TCL_ERROR;
    }
    int off = access.offset();
    int n = access.words();
    Tcl_Obj *list = Sv_OwnValue(access.item);
    if (Sv_LsetPath(interp, list, n - 1, objv + off, objv[objc - 1]) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Sv_CopyObj(list));
    return access.Release(SV_CHANGED);
}

// tsv::bpop array key varName ?timeout?
int
Sv_BpopObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, SV_WORDS_FIRST,
                           {1, 2, false, "varName ?timeout?"});
    // A missing array or key by name is a list still to come.
    bool missing = access.Missing() && clientData == nullptr;
    if (!access.ok() && !missing) {
        return TCL_ERROR;
    }
    Tcl_Obj *varName = objv[access.offset()];
    int timeout = -1;
    SvListNames names;
    if (missing) {
        Tcl_ResetResult(interp);
        if (Sv_GetTimeout(interp, access, 1, objv, &timeout) != TCL_OK) {
            return TCL_ERROR;
        }
        names.Keep(objv[1], objv[2]);
        return Sv_BpopFinish(interp, names, nullptr, timeout, varName);
    }
    if (Sv_GetTimeout(interp, access, 1, objv, &timeout) != TCL_OK) {
        return TCL_ERROR;
    }
    names.KeepOf(clientData, access.item, objv);
    // Takes at once unless earlier takers wait, who come first.
    Tcl_Obj *element = nullptr;
    if (!Sv_HasWaiters(access.item->bucket, names.Array(), names.Key(), SvWaitKind::TAKE) &&
        Sv_TakeHead(interp, access.item, &element) != TCL_OK) {
        return TCL_ERROR;
    }
    if (access.Release(element != nullptr ? SV_CHANGED : SV_UNCHANGED) != TCL_OK) {
        // The store refused: the element goes back rather than be lost.
        if (element != nullptr) {
            Sv_ReturnHead(names.Array(), names.Key(), element);
            Tcl_DecrRefCount(element);
        }
        return TCL_ERROR;
    }
    return Sv_BpopFinish(interp, names, element, timeout, varName);
}

// tsv::bpush array key value limit ?timeout?
int
Sv_BpushObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvElementAccess access(clientData, interp, objc, objv, SV_WORDS_FIRST,
                           {2, 3, false, "value limit ?timeout?"});
    // A missing array or key by name is made when the value goes in.
    bool missing = access.Missing() && clientData == nullptr;
    if (!access.ok() && !missing) {
        return TCL_ERROR;
    }
    int off = access.offset();
    Tcl_Obj *value = objv[off];
    int limit = 0;
    int timeout = -1;
    SvListNames names;
    if (missing) {
        Tcl_ResetResult(interp);
        if (Sv_GetLimit(interp, objv[off + 1], &limit) != TCL_OK ||
            Sv_GetTimeout(interp, access, 2, objv, &timeout) != TCL_OK) {
            return TCL_ERROR;
        }
        names.Keep(objv[1], objv[2]);
        return Sv_BpushFinish(interp, names, value, limit, timeout, 0);
    }
    if (Sv_GetLimit(interp, objv[off + 1], &limit) != TCL_OK ||
        Sv_GetTimeout(interp, access, 2, objv, &timeout) != TCL_OK) {
        return TCL_ERROR;
    }
    names.KeepOf(clientData, access.item, objv);
    // Appends at once unless earlier givers wait, who come first.
    int done = 0;
    if (!Sv_HasWaiters(access.item->bucket, names.Array(), names.Key(), SvWaitKind::GIVE) &&
        Sv_AppendBelow(interp, access.item, value, limit, &done) != TCL_OK) {
        return TCL_ERROR;
    }
    int code = access.Release(done ? SV_CHANGED : SV_UNCHANGED);
    if (code != TCL_OK) {
        return code;
    }
    return Sv_BpushFinish(interp, names, value, limit, timeout, done);
}

void
Sv_AddListCommands()
{
    Thr_RunOnce(&svListOnce, [] {
        Sv_AddCommand("lpop", Sv_LpopObjCmd);
        Sv_AddCommand("lpush", Sv_LpushObjCmd);
        Sv_AddCommand("lappend", Sv_LappendObjCmd);
        Sv_AddCommand("lreplace", Sv_LreplaceObjCmd);
        Sv_AddCommand("linsert", Sv_LinsertObjCmd);
        Sv_AddCommand("llength", Sv_LlengthObjCmd);
        Sv_AddCommand("lindex", Sv_LindexObjCmd);
        Sv_AddCommand("lrange", Sv_LrangeObjCmd);
        Sv_AddCommand("lsearch", Sv_LsearchObjCmd);
        Sv_AddCommand("lset", Sv_LsetObjCmd);
        Sv_AddCommand("bpop", Sv_BpopObjCmd);
        Sv_AddCommand("bpush", Sv_BpushObjCmd);
        Sv_AddObjTypeCopier(Tcl_GetObjType("list"), Sv_CopyListObj);
    });
}
