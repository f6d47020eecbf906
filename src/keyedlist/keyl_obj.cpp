// The "keyedList" object type: parse from list text, canonical print,
// duplication that shares values until a change passes through them, and
// the get/set/delete/keys operations on dotted key paths. Nothing recurses
// per nested level (paths are walked in loops, printing and freeing keep
// their own stacks), so any depth that fits in memory works. Takes no lock:
// a keyed-list object is used by one thread at a time.
#include <climits>
#include <cstring>

#include "keyedlist/keyl_int.h"

namespace {

void Keyl_FreeRep(Tcl_Obj *objPtr);
void Keyl_DupRep(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr);
void Keyl_UpdateString(Tcl_Obj *objPtr);
int Keyl_SetFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr);

constexpr const char KEYL_EMPTY_KEY[] = "keyed list key may not be an empty string";

char *
Keyl_CopyKey(const char *key, Tcl_Size keyLen)
{
    char *copy = Thr_Alloc(static_cast<size_t>(keyLen) + 1);
    std::memcpy(copy, key, static_cast<size_t>(keyLen));
    copy[keyLen] = '\0';
    return copy;
}

// Frees table with every nested level that only it holds. Such a level's
// table is taken from its object before the object goes and is freed by
// the same loop, so a list of any depth is freed without recursion; a level
// held elsewhere as well just loses a reference.
void
Keyl_FreeTable(KeylTable *table)
{
    KeylStack<KeylTable *> pending;
    pending.Push(table);
    while (!pending.Empty()) {
        KeylTable *current = pending.Pop();
        for (int i = 0; i < current->used; i++) {
            Tcl_Free(current->items[i].key);
            Tcl_Obj *valuePtr = current->items[i].valuePtr;
            if (valuePtr->refCount == 1 && valuePtr->typePtr == &keylObjType) {
                pending.Push(Keyl_TableOf(valuePtr));
                valuePtr->typePtr = nullptr; // the object goes without its table
            }
            Tcl_DecrRefCount(valuePtr);
        }
        if (current->items != nullptr) {
            Tcl_Free(reinterpret_cast<char *>(current->items));
        }
        Tcl_Free(reinterpret_cast<char *>(current));
    }
}

void
Keyl_RemoveAt(KeylTable *table, int index)
{
    Tcl_Free(table->items[index].key);
    Tcl_DecrRefCount(table->items[index].valuePtr);
    std::memmove(&table->items[index], &table->items[index + 1],
                 sizeof(KeylItem) * static_cast<size_t>(table->used - index - 1));
    table->used--;
}

// Sets the result to a key-rule message (the result is reset first).
int
Keyl_KeyError(Tcl_Interp *interp, const char *message)
{
    if (interp != nullptr) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    }
    return TCL_ERROR;
}

// Before a set or delete passes through a nested level, the level is made
// private to this item, so duplicates of the enclosing list (which share
// their values) and other holders never see the change.
Tcl_Obj *
Keyl_PrivateValue(KeylItem *item)
{
    if (Tcl_IsShared(item->valuePtr)) {
        Tcl_Obj *copy = Tcl_DuplicateObj(item->valuePtr);
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(item->valuePtr);
        item->valuePtr = copy;
    }
    return item->valuePtr;
}

int
Keyl_Convert(Tcl_Interp *interp, Tcl_Obj *objPtr)
{
    return Tcl_ConvertToType(interp, objPtr, &keylObjType);
}

// Where the first component of a path leads in one level.
struct KeylStep {
    KeylTable *table;
    int index;        // matching item, or -1
    Tcl_Size keyLen;  // length of the component
    const char *rest; // text after its ".", or null
};

// Converts objPtr and finds the first component of path in it.
int
Keyl_Step(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, KeylStep *step)
{
    if (Keyl_Convert(interp, objPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    step->table = Keyl_TableOf(objPtr);
    step->index = Keyl_Find(step->table, path, &step->keyLen, &step->rest);
    return TCL_OK;
}

int
Keyl_ParseItem(Tcl_Interp *interp, Tcl_Obj *elemPtr, KeylItem *item)
{
    Tcl_Size count = 0;
    Tcl_Obj **parts = nullptr;
    if (Tcl_ListObjGetElements(nullptr, elemPtr, &count, &parts) != TCL_OK) {
        if (interp != nullptr) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "keyed list entry not a valid list, found \"",
                             Tcl_GetString(elemPtr), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    if (count != 2) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "keyed list entry must be a two element list, found \"",
                             Tcl_GetString(elemPtr), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    Tcl_Size keyLen = 0;
    const char *key = Tcl_GetStringFromObj(parts[0], &keyLen);
    if (Keyl_CheckKey(interp, key, keyLen, false) != TCL_OK) {
        return TCL_ERROR;
    }
    item->key = Keyl_CopyKey(key, keyLen);
    item->keyLen = keyLen;
    // A private copy: the list's own element may be shared with others.
    item->valuePtr = Tcl_DuplicateObj(parts[1]);
    Tcl_IncrRefCount(item->valuePtr);
    return TCL_OK;
}

int
Keyl_SetFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr)
{
    Tcl_Size count = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(interp, objPtr, &count, &elems) != TCL_OK) {
        return TCL_ERROR;
    }
    // A keyed list counts its keys in an int, also where Tcl 9 lists go
    // further: a longer list is refused rather than cut short.
    if (count > INT_MAX) {
        if (interp != nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("keyed list has too many keys", -1));
        }
        return TCL_ERROR;
    }
    KeylTable *table = Keyl_AllocTable(0);
    Keyl_Reserve(table, static_cast<int>(count));
    for (Tcl_Size i = 0; i < count; i++) {
        if (Keyl_ParseItem(interp, elems[i], &table->items[table->used]) != TCL_OK) {
            Keyl_FreeTable(table);
            return TCL_ERROR;
        }
        table->used++;
    }
    // The list representation (and the elements) go now; every value was
    // duplicated above, so nothing in the table points into it.
    if (objPtr->typePtr != nullptr && objPtr->typePtr->freeIntRepProc != nullptr) {
        objPtr->typePtr->freeIntRepProc(objPtr);
    }
    objPtr->internalRep.otherValuePtr = table;
    objPtr->typePtr = &keylObjType;
    return TCL_OK;
}

// The text of Keyl_UpdateString, in a Tcl_Alloc'ed buffer that becomes the
// object's string.
struct KeylText {
    char *bytes;
    size_t length;
    size_t size; // bytes allocated, always more than length (room for the NUL)
};

void
Keyl_TextAppend(KeylText *text, const char *bytes, size_t length)
{
    size_t needed = text->length + length + 1;
    if (needed > static_cast<size_t>(INT_MAX)) {
        Tcl_Panic("max size for a Tcl value (%d bytes) exceeded", INT_MAX);
    }
    if (needed > text->size) {
        size_t size = text->size * 2 > needed ? text->size * 2 : needed;
        if (size > static_cast<size_t>(INT_MAX)) {
            size = static_cast<size_t>(INT_MAX);
        }
        text->bytes = Thr_Realloc(text->bytes, size);
        text->size = size;
    }
    std::memcpy(text->bytes + text->length, bytes, length);
    text->length += length;
}

// Appends the text of a list holding the given objects, quoted by Tcl.
void
Keyl_TextAppendList(KeylText *text, int objc, Tcl_Obj *const objv[])
{
    Tcl_Obj *listPtr = Tcl_NewListObj(objc, objv);
    Tcl_IncrRefCount(listPtr);
    Tcl_Size length = 0;
    const char *bytes = Tcl_GetStringFromObj(listPtr, &length);
    Keyl_TextAppend(text, bytes, static_cast<size_t>(length));
    Tcl_DecrRefCount(listPtr);
}

// A level being printed: its table and the next item to print.
struct KeylPrintFrame {
    const KeylTable *table;
    int next;
};

// The text is Tcl's list text of the {key value} pairs. A nested level that
// has no text of its own is printed in place, inside its pair, rather than
// given a text first: a deep list then prints without recursion, and
// without a text for every level, whose sizes would add up to the square of
// the depth. Tcl quotes a canonical list text that holds a space (every
// pair does) or starts with a brace (every non-empty level does) by
// wrapping it in braces, so in place a pair is "{" pair "}" and a non-empty
// nested level "{" level "}"; keys and the other values are quoted by Tcl.
void
Keyl_UpdateString(Tcl_Obj *objPtr)
{
    constexpr size_t initialSize = 64;
    KeylText text = {Thr_Alloc(initialSize), 0, initialSize};
    KeylStack<KeylPrintFrame> levels;
    levels.Push({Keyl_TableOf(objPtr), 0});
    while (!levels.Empty()) {
        KeylPrintFrame &frame = levels.Top();
        if (frame.next == frame.table->used) {
            levels.Pop();
            if (!levels.Empty()) {
                Keyl_TextAppend(&text, "}}", 2); // the nested level, then its pair
            }
            continue;
        }
        const KeylItem &item = frame.table->items[frame.next];
        if (frame.next++ > 0) {
            Keyl_TextAppend(&text, " ", 1);
        }
        Tcl_Obj *pair[2] = {Tcl_NewStringObj(item.key, item.keyLen), item.valuePtr};
        Keyl_TextAppend(&text, "{", 1);
        if (item.valuePtr->typePtr != &keylObjType || item.valuePtr->bytes != nullptr) {
            Keyl_TextAppendList(&text, 2, pair);
            Keyl_TextAppend(&text, "}", 1);
            continue;
        }
        Keyl_TextAppendList(&text, 1, pair); // the key, quoted as the first element
        const KeylTable *nested = Keyl_TableOf(item.valuePtr);
        if (nested->used == 0) {
            Keyl_TextAppend(&text, " {}}", 4);
        } else {
            Keyl_TextAppend(&text, " {", 2);
            levels.Push({nested, 0}); // frame is not used after this
        }
    }
    text.bytes[text.length] = '\0';
    objPtr->bytes = text.bytes;
    objPtr->length = static_cast<int>(text.length);
}

// The duplicate shares the values: nested levels are copied only when a
// change passes through them.
void
Keyl_DupRep(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr)
{
    const KeylTable *src = Keyl_TableOf(srcPtr);
    KeylTable *copy = Keyl_AllocTable(src->slots);
    for (int i = 0; i < src->used; i++) {
        Keyl_Append(copy, src->items[i].key, src->items[i].keyLen, src->items[i].valuePtr);
    }
    dupPtr->internalRep.otherValuePtr = copy;
    dupPtr->typePtr = &keylObjType;
}

void
Keyl_FreeRep(Tcl_Obj *objPtr)
{
    Keyl_FreeTable(Keyl_TableOf(objPtr));
    objPtr->typePtr = nullptr;
}

} // namespace

const Tcl_ObjType keylObjType = {
    "keyedList", Keyl_FreeRep, Keyl_DupRep, Keyl_UpdateString, Keyl_SetFromAny, TCL_OBJTYPE_V0
};

KeylTable *
Keyl_AllocTable(int slots)
{
    auto *table = reinterpret_cast<KeylTable *>(Tcl_Alloc(sizeof(KeylTable)));
    table->slots = slots;
    table->used = 0;
    table->items = nullptr;
    if (slots > 0) {
        table->items = reinterpret_cast<KeylItem *>(
            Tcl_Alloc(static_cast<Thr_AllocSize>(sizeof(KeylItem) * static_cast<size_t>(slots))));
    }
    return table;
}

void
Keyl_Append(KeylTable *table, const char *key, Tcl_Size keyLen, Tcl_Obj *valuePtr)
{
    KeylItem *item = &table->items[table->used++];
    item->key = Keyl_CopyKey(key, keyLen);
    item->keyLen = keyLen;
    item->valuePtr = valuePtr;
    Tcl_IncrRefCount(valuePtr);
}

Tcl_Obj *
Keyl_NewObj()
{
    Tcl_Obj *objPtr = Tcl_NewObj();
    objPtr->internalRep.otherValuePtr = Keyl_AllocTable(0);
    objPtr->typePtr = &keylObjType;
    return objPtr;
}

int
Keyl_CheckKey(Tcl_Interp *interp, const char *key, Tcl_Size length, bool isPath)
{
    if (static_cast<int>(std::strlen(key)) != length) {
        return Keyl_KeyError(interp, "keyed list key may not be a binary string");
    }
    if (length == 0) {
        return Keyl_KeyError(interp, KEYL_EMPTY_KEY);
    }
    if (!isPath && std::strchr(key, '.') != nullptr) {
        return Keyl_KeyError(
            interp, "keyed list key may not contain a \".\"; it is used as a separator in key paths");
    }
    return TCL_OK;
}

int
Keyl_Find(const KeylTable *table, const char *path, Tcl_Size *keyLenPtr, const char **restPtr)
{
    const char *dot = std::strchr(path, '.');
    Tcl_Size keyLen = dot != nullptr ? static_cast<Tcl_Size>(dot - path)
                                     : static_cast<Tcl_Size>(std::strlen(path));
    *keyLenPtr = keyLen;
    *restPtr = dot != nullptr ? dot + 1 : nullptr;
    if (keyLen == 0) {
        return -1; // no item has an empty key
    }
    // Keys of one level often differ only at the end ("k1", "k2"...), so
    // the last byte is checked before the whole.
    const char last = path[keyLen - 1];
    for (int i = 0; i < table->used; i++) {
        const KeylItem &item = table->items[i];
        if (item.keyLen == keyLen && item.key[keyLen - 1] == last &&
            std::memcmp(item.key, path, static_cast<size_t>(keyLen)) == 0) {
            return i;
        }
    }
    return -1;
}

void
Keyl_Reserve(KeylTable *table, int n)
{
    if (table->slots - table->used >= n) {
        return;
    }
    int slots = table->slots + n + KEYL_SLACK;
    auto bytes = static_cast<Thr_AllocSize>(sizeof(KeylItem) * static_cast<size_t>(slots));
    if (table->items == nullptr) {
        table->items = reinterpret_cast<KeylItem *>(Tcl_Alloc(bytes));
    } else {
        table->items = reinterpret_cast<KeylItem *>(
            Tcl_Realloc(reinterpret_cast<char *>(table->items), bytes));
    }
    table->slots = slots;
}

int
Keyl_Get(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj **valuePtrPtr)
{
    *valuePtrPtr = nullptr;
    Tcl_Obj *levelPtr = objPtr;
    for (;;) {
        KeylStep step;
        if (Keyl_Step(interp, levelPtr, path, &step) != TCL_OK) {
            return TCL_ERROR;
        }
        if (step.index < 0) {
            return TCL_BREAK;
        }
        levelPtr = step.table->items[step.index].valuePtr;
        if (step.rest == nullptr) {
            *valuePtrPtr = levelPtr;
            return TCL_OK;
        }
        path = step.rest;
    }
}

namespace {

// After a change at the end of path succeeded: the text of every level from
// objPtr down to the one that changed (stop) is out of date. Walks the path
// again rather than clearing texts on the way down, so that a change that
// fails leaves every text as it was. Every level on the way is a keyed list
// already, and its first match is the item the change went through.
void
Keyl_InvalidatePath(Tcl_Obj *objPtr, const char *path, Tcl_Obj *stop)
{
    Tcl_Obj *levelPtr = objPtr;
    for (;;) {
        Tcl_InvalidateStringRep(levelPtr);
        if (levelPtr == stop) {
            return;
        }
        Tcl_Size keyLen = 0;
        const char *rest = nullptr;
        int index = Keyl_Find(Keyl_TableOf(levelPtr), path, &keyLen, &rest);
        levelPtr = Keyl_TableOf(levelPtr)->items[index].valuePtr;
        path = rest;
    }
}

} // namespace

int
Keyl_Set(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj *valuePtr)
{
    // An empty component (a leading, doubled or trailing ".") would store an
    // item that no path can reach and that the parser refuses in text.
    for (const char *p = path;; p++) {
        const char *dot = std::strchr(p, '.');
        if (dot == p || *p == '\0') {
            return Keyl_KeyError(interp, KEYL_EMPTY_KEY);
        }
        if (dot == nullptr) {
            break;
        }
        p = dot;
    }
    // Only converting an existing level can fail, and every existing level
    // on the path comes before the first missing one: so a failure comes
    // before anything was added, and levels created afterwards cannot fail.
    Tcl_Obj *levelPtr = objPtr;
    const char *rest = path;
    for (;;) {
        KeylStep step;
        if (Keyl_Step(interp, levelPtr, rest, &step) != TCL_OK) {
            return TCL_ERROR;
        }
        KeylTable *table = step.table;
        if (step.rest == nullptr) {
            if (step.index >= 0) {
                KeylItem *item = &table->items[step.index];
                Tcl_IncrRefCount(valuePtr);
                Tcl_DecrRefCount(item->valuePtr);
                item->valuePtr = valuePtr;
            } else {
                Keyl_Reserve(table, 1);
                Keyl_Append(table, rest, step.keyLen, valuePtr);
            }
            break;
        }
        if (step.index >= 0) {
            levelPtr = Keyl_PrivateValue(&table->items[step.index]);
        } else {
            // A missing level is created empty; the item's reference keeps it.
            Tcl_Obj *newLevelPtr = Keyl_NewObj();
            Keyl_Reserve(table, 1);
            Keyl_Append(table, rest, step.keyLen, newLevelPtr);
            levelPtr = newLevelPtr;
        }
        rest = step.rest;
    }
    Keyl_InvalidatePath(objPtr, path, levelPtr);
    return TCL_OK;
}

int
Keyl_Delete(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path)
{
    // A nested level left empty goes too, and so on upward: the item that
    // goes is the path's item in the deepest level that keeps another item,
    // or in the top level, which itself never goes. Every level below that
    // one holds nothing but the path's item and goes with it.
    Tcl_Obj *cutPtr = objPtr;
    const char *cutPath = path;
    Tcl_Obj *levelPtr = objPtr;
    const char *rest = path;
    for (;;) {
        KeylStep step;
        if (Keyl_Step(interp, levelPtr, rest, &step) != TCL_OK) {
            return TCL_ERROR;
        }
        if (step.index < 0) {
            return TCL_BREAK;
        }
        if (step.table->used > 1) {
            cutPtr = levelPtr;
            cutPath = rest;
        }
        if (step.rest == nullptr) {
            break;
        }
        levelPtr = Keyl_PrivateValue(&step.table->items[step.index]);
        rest = step.rest;
    }
    Keyl_InvalidatePath(objPtr, path, cutPtr);
    KeylTable *table = Keyl_TableOf(cutPtr);
    Tcl_Size keyLen = 0;
    const char *cutRest = nullptr;
    Keyl_RemoveAt(table, Keyl_Find(table, cutPath, &keyLen, &cutRest));
    return TCL_OK;
}

int
Keyl_Keys(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj **listPtrPtr)
{
    *listPtrPtr = nullptr;
    Tcl_Obj *levelPtr = objPtr;
    KeylStep step;
    for (;;) {
        const bool hasPath = path != nullptr && *path != '\0';
        if (Keyl_Step(interp, levelPtr, hasPath ? path : "", &step) != TCL_OK) {
            return TCL_ERROR;
        }
        if (!hasPath) {
            break;
        }
        if (step.index < 0) {
            return TCL_BREAK;
        }
        levelPtr = step.table->items[step.index].valuePtr;
        path = step.rest;
    }
    KeylTable *table = step.table;
    Tcl_Obj *listPtr = Tcl_NewObj();
    for (int i = 0; i < table->used; i++) {
        Tcl_Obj *keyPtr = Tcl_NewStringObj(table->items[i].key, table->items[i].keyLen);
        if (Tcl_ListObjAppendElement(interp, listPtr, keyPtr) != TCL_OK) {
            Tcl_DecrRefCount(keyPtr);
            Tcl_DecrRefCount(listPtr);
            return TCL_ERROR;
        }
    }
    *listPtrPtr = listPtr;
    return TCL_OK;
}
