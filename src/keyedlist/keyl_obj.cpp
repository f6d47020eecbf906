// The "keyedList" object type: parse from list text, canonical print,
// duplication that shares values until a change passes through them, and
// the get/set/delete/keys operations on dotted key paths. Takes no lock: a
// keyed-list object is used by one thread at a time.
#include <cstring>

#include "keyedlist/keyl_int.h"

namespace {

void Keyl_FreeRep(Tcl_Obj *objPtr);
void Keyl_DupRep(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr);
void Keyl_UpdateString(Tcl_Obj *objPtr);
int Keyl_SetFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr);

constexpr const char KEYL_EMPTY_KEY[] = "keyed list key may not be an empty string";

KeylTable *
Keyl_NewTable()
{
    auto *table = reinterpret_cast<KeylTable *>(Tcl_Alloc(sizeof(KeylTable)));
    table->slots = 0;
    table->used = 0;
    table->items = nullptr;
    return table;
}

char *
Keyl_CopyKey(const char *key, int keyLen)
{
    char *copy = Tcl_Alloc(static_cast<unsigned>(keyLen) + 1);
    std::memcpy(copy, key, static_cast<size_t>(keyLen));
    copy[keyLen] = '\0';
    return copy;
}

// Fills the next free slot; the caller has reserved it.
void
Keyl_Append(KeylTable *table, const char *key, int keyLen, Tcl_Obj *valuePtr)
{
    KeylItem *item = &table->items[table->used++];
    item->key = Keyl_CopyKey(key, keyLen);
    item->keyLen = keyLen;
    item->valuePtr = valuePtr;
    Tcl_IncrRefCount(valuePtr);
}

void
Keyl_FreeTable(KeylTable *table)
{
    for (int i = 0; i < table->used; i++) {
        Tcl_Free(table->items[i].key);
        Tcl_DecrRefCount(table->items[i].valuePtr);
    }
    if (table->items != nullptr) {
        Tcl_Free(reinterpret_cast<char *>(table->items));
    }
    Tcl_Free(reinterpret_cast<char *>(table));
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
    int keyLen;       // length of the component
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
    int count = 0;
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
    int keyLen = 0;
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
    int count = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(interp, objPtr, &count, &elems) != TCL_OK) {
        return TCL_ERROR;
    }
    KeylTable *table = Keyl_NewTable();
    Keyl_Reserve(table, count);
    for (int i = 0; i < count; i++) {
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

void
Keyl_UpdateString(Tcl_Obj *objPtr)
{
    KeylTable *table = Keyl_TableOf(objPtr);
    Tcl_Obj *stackPairs[KEYL_STATIC_PAIRS];
    Tcl_Obj **pairs = stackPairs;
    if (table->used > KEYL_STATIC_PAIRS) {
        pairs = reinterpret_cast<Tcl_Obj **>(
            Tcl_Alloc(sizeof(Tcl_Obj *) * static_cast<unsigned>(table->used)));
    }
    for (int i = 0; i < table->used; i++) {
        Tcl_Obj *pair[2] = {Tcl_NewStringObj(table->items[i].key, table->items[i].keyLen),
                            table->items[i].valuePtr};
        pairs[i] = Tcl_NewListObj(2, pair);
    }
    Tcl_Obj *listPtr = Tcl_NewListObj(table->used, pairs);
    Tcl_IncrRefCount(listPtr);
    int length = 0;
    const char *text = Tcl_GetStringFromObj(listPtr, &length);
    objPtr->bytes = Tcl_Alloc(static_cast<unsigned>(length) + 1);
    std::memcpy(objPtr->bytes, text, static_cast<size_t>(length) + 1);
    objPtr->length = length;
    Tcl_DecrRefCount(listPtr);
    if (pairs != stackPairs) {
        Tcl_Free(reinterpret_cast<char *>(pairs));
    }
}

void
Keyl_DupRep(Tcl_Obj *srcPtr, Tcl_Obj *dupPtr)
{
    dupPtr->internalRep.otherValuePtr = Keyl_CopyTable(Keyl_TableOf(srcPtr), nullptr);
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
    "keyedList", Keyl_FreeRep, Keyl_DupRep, Keyl_UpdateString, Keyl_SetFromAny,
};

KeylTable *
Keyl_CopyTable(const KeylTable *src, Tcl_Obj *(*copyValue)(Tcl_Obj *))
{
    KeylTable *copy = Keyl_NewTable();
    copy->slots = src->slots;
    if (src->slots > 0) {
        copy->items = reinterpret_cast<KeylItem *>(
            Tcl_Alloc(sizeof(KeylItem) * static_cast<unsigned>(src->slots)));
    }
    for (int i = 0; i < src->used; i++) {
        const KeylItem &item = src->items[i];
        Keyl_Append(copy, item.key, item.keyLen,
                    copyValue != nullptr ? copyValue(item.valuePtr) : item.valuePtr);
    }
    return copy;
}

Tcl_Obj *
Keyl_NewObj()
{
    Tcl_Obj *objPtr = Tcl_NewObj();
    objPtr->internalRep.otherValuePtr = Keyl_NewTable();
    objPtr->typePtr = &keylObjType;
    return objPtr;
}

int
Keyl_CheckKey(Tcl_Interp *interp, const char *key, int length, bool isPath)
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
Keyl_Find(const KeylTable *table, const char *path, int *keyLenPtr, const char **restPtr)
{
    const char *dot = std::strchr(path, '.');
    int keyLen = dot != nullptr ? static_cast<int>(dot - path) : static_cast<int>(std::strlen(path));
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
    auto bytes = static_cast<unsigned>(sizeof(KeylItem) * static_cast<size_t>(slots));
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
    KeylStep step;
    if (Keyl_Step(interp, objPtr, path, &step) != TCL_OK) {
        return TCL_ERROR;
    }
    KeylTable *table = step.table;
    const int index = step.index;
    const char *rest = step.rest;
    if (index < 0) {
        return TCL_BREAK;
    }
    if (rest == nullptr) {
        *valuePtrPtr = table->items[index].valuePtr;
        return TCL_OK;
    }
    return Keyl_Get(interp, table->items[index].valuePtr, rest, valuePtrPtr);
}

namespace {

// Keyl_Set below a path already checked for empty components.
int
Keyl_SetPath(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj *valuePtr)
{
    KeylStep step;
    if (Keyl_Step(interp, objPtr, path, &step) != TCL_OK) {
        return TCL_ERROR;
    }
    KeylTable *table = step.table;
    const int index = step.index;
    const char *rest = step.rest;
    if (rest != nullptr && index >= 0) {
        Tcl_Obj *levelPtr = Keyl_PrivateValue(&table->items[index]);
        int code = Keyl_SetPath(interp, levelPtr, rest, valuePtr);
        if (code == TCL_OK) {
            Tcl_InvalidateStringRep(objPtr);
        }
        return code;
    }
    if (rest != nullptr) {
        Tcl_Obj *levelPtr = Keyl_NewObj();
        Tcl_IncrRefCount(levelPtr);
        if (Keyl_SetPath(interp, levelPtr, rest, valuePtr) != TCL_OK) {
            Tcl_DecrRefCount(levelPtr);
            return TCL_ERROR;
        }
        Keyl_Reserve(table, 1);
        Keyl_Append(table, path, step.keyLen, levelPtr);
        Tcl_DecrRefCount(levelPtr);
    } else if (index >= 0) {
        KeylItem *item = &table->items[index];
        Tcl_IncrRefCount(valuePtr);
        Tcl_DecrRefCount(item->valuePtr);
        item->valuePtr = valuePtr;
    } else {
        Keyl_Reserve(table, 1);
        Keyl_Append(table, path, step.keyLen, valuePtr);
    }
    Tcl_InvalidateStringRep(objPtr);
    return TCL_OK;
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
    return Keyl_SetPath(interp, objPtr, path, valuePtr);
}

int
Keyl_Delete(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path)
{
    KeylStep step;
    if (Keyl_Step(interp, objPtr, path, &step) != TCL_OK) {
        return TCL_ERROR;
    }
    KeylTable *table = step.table;
    const int index = step.index;
    const char *rest = step.rest;
    if (index < 0) {
        return TCL_BREAK;
    }
    if (rest != nullptr) {
        Tcl_Obj *levelPtr = Keyl_PrivateValue(&table->items[index]);
        int code = Keyl_Delete(interp, levelPtr, rest);
        if (code != TCL_OK) {
            return code;
        }
        // A level emptied by the deletion goes too, and so on upward.
        if (Keyl_TableOf(levelPtr)->used > 0) {
            Tcl_InvalidateStringRep(objPtr);
            return TCL_OK;
        }
    }
    Keyl_RemoveAt(table, index);
    Tcl_InvalidateStringRep(objPtr);
    return TCL_OK;
}

int
Keyl_Keys(Tcl_Interp *interp, Tcl_Obj *objPtr, const char *path, Tcl_Obj **listPtrPtr)
{
    *listPtrPtr = nullptr;
    const bool hasPath = path != nullptr && *path != '\0';
    KeylStep step;
    if (Keyl_Step(interp, objPtr, hasPath ? path : "", &step) != TCL_OK) {
        return TCL_ERROR;
    }
    KeylTable *table = step.table;
    if (hasPath) {
        if (step.index < 0) {
            return TCL_BREAK;
        }
        return Keyl_Keys(interp, table->items[step.index].valuePtr, step.rest, listPtrPtr);
    }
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
