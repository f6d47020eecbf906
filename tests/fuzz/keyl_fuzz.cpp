// Fuzz target for keyed-list text: any input is parsed as a keyed list and,
// when it parses, printed, parsed again and compared; then the lines after
// the first are run as get/set/delete/keys operations on the parsed list and
// checked against a model built from plain Tcl lists (a level is a list of
// {key value} pairs, found by its first matching key). A duplicate taken
// before each operation must not see the change.
#include <cstring>

#include "fuzz.h"
#include "keyedlist/keyl_int.h"
#include "sharedvars/sv_int.h"

namespace {

struct Pair {
    std::string key;
    std::string value;
};

// The model's parse: text is a list of two-element lists whose first
// element is a key (non-empty, no "." and no zero byte).
bool
Model_Parse(const std::string &text, std::vector<Pair> *pairs)
{
    pairs->clear();
    FuzzRef list(text);
    Tcl_Size count = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(nullptr, list.get(), &count, &elems) != TCL_OK) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        Tcl_Size n = 0;
        Tcl_Obj **parts = nullptr;
        if (Tcl_ListObjGetElements(nullptr, elems[i], &n, &parts) != TCL_OK || n != 2) {
            return false;
        }
        std::string key = Fuzz_Text(parts[0]);
        if (key.empty() || key.find('.') != std::string::npos || key.find('\0') != std::string::npos) {
            return false;
        }
        pairs->push_back({key, Fuzz_Text(parts[1])});
    }
    return true;
}

std::string
Model_Print(const std::vector<Pair> &pairs)
{
    FuzzRef list(Tcl_NewObj());
    for (const Pair &pair : pairs) {
        Tcl_Obj *two[2] = {Tcl_NewStringObj(pair.key.data(), static_cast<int>(pair.key.size())),
                           Tcl_NewStringObj(pair.value.data(), static_cast<int>(pair.value.size()))};
        Tcl_ListObjAppendElement(nullptr, list.get(), Tcl_NewListObj(2, two));
    }
    return Fuzz_Text(list.get());
}

int
Model_Find(const std::vector<Pair> &pairs, const std::string &key)
{
    for (size_t i = 0; i < pairs.size(); i++) {
        if (!key.empty() && pairs[i].key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// First component of path and whether a rest (text after the ".") follows.
struct Split {
    std::string first;
    bool hasRest;
    std::string rest;
};

Split
Model_SplitPath(const std::string &path)
{
    size_t dot = path.find('.');
    if (dot == std::string::npos) {
        return {path, false, ""};
    }
    return {path.substr(0, dot), true, path.substr(dot + 1)};
}

struct Outcome {
    int code;
    std::string text; // get: the value; set, delete: the new level text
    bool empty;       // delete: the level has no item left
    std::vector<std::string> keys;
};

// One level of a walk: its items and where the first path component is.
struct Level {
    std::vector<Pair> pairs;
    Split split;
    int index; // the first item with that key, or -1
};

// TCL_ERROR: level is not a keyed list; TCL_BREAK: no item for the first
// component; TCL_OK: at->index is the item.
int
Model_Enter(const std::string &level, const std::string &path, Level *at)
{
    if (!Model_Parse(level, &at->pairs)) {
        return TCL_ERROR;
    }
    at->split = Model_SplitPath(path);
    at->index = Model_Find(at->pairs, at->split.first);
    return at->index < 0 ? TCL_BREAK : TCL_OK;
}

Outcome
Model_Get(const std::string &level, const std::string &path)
{
    Level at;
    const int code = Model_Enter(level, path, &at);
    if (code != TCL_OK) {
        return {code, "", false, {}};
    }
    if (!at.split.hasRest) {
        return {TCL_OK, at.pairs[at.index].value, false, {}};
    }
    return Model_Get(at.pairs[at.index].value, at.split.rest);
}

Outcome
Model_Keys(const std::string &level, const std::string &path)
{
    Level at;
    const int code = Model_Enter(level, path, &at);
    if (code == TCL_ERROR || (code == TCL_BREAK && !path.empty())) {
        return {code, "", false, {}};
    }
    if (path.empty()) {
        Outcome out{TCL_OK, "", false, {}};
        for (const Pair &pair : at.pairs) {
            out.keys.push_back(pair.key);
        }
        return out;
    }
    return Model_Keys(at.pairs[at.index].value, at.split.rest);
}

// Path components are known to be non-empty here.
Outcome
Model_Set(const std::string &level, const std::string &path, const std::string &value)
{
    Level at;
    if (Model_Enter(level, path, &at) == TCL_ERROR) {
        return {TCL_ERROR, "", false, {}};
    }
    const int i = at.index;
    std::string newValue = value;
    if (at.split.hasRest) {
        Outcome inner = Model_Set(i >= 0 ? at.pairs[i].value : "", at.split.rest, value);
        if (inner.code != TCL_OK) {
            return inner;
        }
        newValue = inner.text;
    }
    if (i >= 0) {
        at.pairs[i].value = newValue;
    } else {
        at.pairs.push_back({at.split.first, newValue});
    }
    return {TCL_OK, Model_Print(at.pairs), false, {}};
}

Outcome
Model_Delete(const std::string &level, const std::string &path)
{
    Level at;
    const int code = Model_Enter(level, path, &at);
    if (code != TCL_OK) {
        return {code, "", false, {}};
    }
    const int i = at.index;
    bool remove = true;
    if (at.split.hasRest) {
        Outcome inner = Model_Delete(at.pairs[i].value, at.split.rest);
        if (inner.code != TCL_OK) {
            return inner;
        }
        if (!inner.empty) {
            at.pairs[i].value = inner.text;
            remove = false;
        }
    }
    if (remove) {
        at.pairs.erase(at.pairs.begin() + i);
    }
    return {TCL_OK, Model_Print(at.pairs), at.pairs.empty(), {}};
}

// The text a keyed list prints, from a duplicate so that obj keeps its own.
std::string
Printed(Tcl_Obj *obj)
{
    FuzzRef dup(Tcl_DuplicateObj(obj));
    Tcl_InvalidateStringRep(dup.get());
    return Fuzz_Text(dup.get());
}

void
CheckItems(Tcl_Obj *obj, const std::vector<Pair> &pairs, const std::string &text)
{
    const KeylTable *table = Keyl_TableOf(obj);
    FUZZ_CHECK(table->used == static_cast<int>(pairs.size()), text);
    for (int i = 0; i < table->used; i++) {
        const KeylItem &item = table->items[i];
        FUZZ_CHECK(std::string(item.key, static_cast<size_t>(item.keyLen)) == pairs[i].key, text);
        FUZZ_CHECK(static_cast<int>(std::strlen(item.key)) == item.keyLen, text);
        FUZZ_CHECK(Fuzz_Text(item.valuePtr) == pairs[i].value, text);
    }
}

// Parse, print, parse again; keys, lookups and a deep copy agree.
void
RoundTrip(Tcl_Interp *interp, const std::string &text)
{
    std::vector<Pair> pairs;
    const bool valid = Model_Parse(text, &pairs);
    FuzzRef obj(text);
    Tcl_ResetResult(interp);
    const int code = Tcl_ConvertToType(interp, obj.get(), &keylObjType);
    FUZZ_CHECK((code == TCL_OK) == valid, "parse verdict for: " + text);
    FUZZ_CHECK(Fuzz_Text(obj.get()) == text, "parse changed the text: " + text);
    if (!valid) {
        FUZZ_CHECK(!Fuzz_Result(interp).empty(), "no message for: " + text);
        return;
    }
    CheckItems(obj.get(), pairs, text);

    const std::string printed = Printed(obj.get());
    FUZZ_CHECK(printed == Model_Print(pairs), text + " printed as " + printed);
    FuzzRef again(printed);
    FUZZ_CHECK(Tcl_ConvertToType(interp, again.get(), &keylObjType) == TCL_OK, printed);
    CheckItems(again.get(), pairs, printed);
    FUZZ_CHECK(Printed(again.get()) == printed, "second print differs: " + printed);

    Tcl_Obj *keys = nullptr;
    FUZZ_CHECK(Keyl_Keys(interp, obj.get(), nullptr, &keys) == TCL_OK, text);
    FuzzRef keysRef(keys);
    Tcl_Size count = 0;
    Tcl_Obj **elems = nullptr;
    Tcl_ListObjGetElements(nullptr, keys, &count, &elems);
    FUZZ_CHECK(count == static_cast<int>(pairs.size()), text);
    for (int i = 0; i < count; i++) {
        FUZZ_CHECK(Fuzz_Text(elems[i]) == pairs[i].key, text);
        Tcl_Obj *value = nullptr;
        FUZZ_CHECK(Keyl_Get(interp, obj.get(), pairs[i].key.c_str(), &value) == TCL_OK, text);
        // Duplicate keys: a lookup finds the first.
        FUZZ_CHECK(Fuzz_Text(value) == pairs[Model_Find(pairs, pairs[i].key)].value, text);
    }

    FuzzRef copy(Sv_CopyObj(obj.get()));
    FUZZ_CHECK(Fuzz_Text(copy.get()) == text, "copy differs: " + text);
    if (copy.get()->typePtr == &keylObjType) {
        CheckItems(copy.get(), pairs, text);
    }
}

// One operation line: an op letter, the path, and after a tab the value.
void
RunOperation(Tcl_Interp *interp, Tcl_Obj *list, const std::string &line)
{
    if (line.empty()) {
        return;
    }
    const char op = line[0];
    std::string rest = line.substr(1);
    rest = rest.substr(0, rest.find('\0')); // the operations take C strings
    const size_t tab = rest.find('\t');
    const std::string path = rest.substr(0, tab);
    const std::string value = tab == std::string::npos ? "" : rest.substr(tab + 1);

    const std::string before = Fuzz_Text(list);
    FuzzRef snapshot(Tcl_DuplicateObj(list));
    const std::string snapshotText = Printed(snapshot.get());
    const std::string what = std::string(1, op) + " \"" + path + "\" on: " + before;
    Tcl_ResetResult(interp);

    int code = TCL_OK;
    Outcome expected{TCL_OK, "", false, {}};
    bool changes = false;
    switch (op) {
    case 'g': {
        expected = Model_Get(before, path);
        Tcl_Obj *got = nullptr;
        code = Keyl_Get(interp, list, path.c_str(), &got);
        FUZZ_CHECK(code == expected.code, what);
        if (code == TCL_OK) {
            FUZZ_CHECK(Fuzz_Text(got) == expected.text, what);
        } else {
            FUZZ_CHECK(got == nullptr, what);
        }
        break;
    }
    case 'k': {
        expected = Model_Keys(before, path);
        Tcl_Obj *keys = nullptr;
        code = Keyl_Keys(interp, list, path.c_str(), &keys);
        FUZZ_CHECK(code == expected.code, what);
        if (code == TCL_OK) {
            FuzzRef keysRef(keys);
            Tcl_Size count = 0;
            Tcl_Obj **elems = nullptr;
            Tcl_ListObjGetElements(nullptr, keys, &count, &elems);
            FUZZ_CHECK(count == static_cast<int>(expected.keys.size()), what);
            for (int i = 0; i < count; i++) {
                FUZZ_CHECK(Fuzz_Text(elems[i]) == expected.keys[i], what);
            }
        }
        break;
    }
    case 's': {
        bool emptyComponent = path.empty() || path.front() == '.' || path.back() == '.' ||
                              path.find("..") != std::string::npos;
        expected = emptyComponent ? Outcome{TCL_ERROR, "", false, {}} : Model_Set(before, path, value);
        FuzzRef valueObj(value);
        code = Keyl_Set(interp, list, path.c_str(), valueObj.get());
        FUZZ_CHECK(code == expected.code, what);
        if (emptyComponent) {
            FUZZ_CHECK(Fuzz_Result(interp) == "keyed list key may not be an empty string", what);
        }
        changes = true;
        break;
    }
    case 'd':
        expected = Model_Delete(before, path);
        code = Keyl_Delete(interp, list, path.c_str());
        FUZZ_CHECK(code == expected.code, what);
        changes = true;
        break;
    default:
        return;
    }
    if (code == TCL_ERROR) {
        FUZZ_CHECK(!Fuzz_Result(interp).empty(), "no message: " + what);
    } else {
        FUZZ_CHECK(Fuzz_Result(interp).empty(), "message on success: " + what);
    }
    if (changes && code == TCL_OK) {
        FUZZ_CHECK(Fuzz_Text(list) == expected.text, what + " gave " + Fuzz_Text(list));
    } else {
        FUZZ_CHECK(Fuzz_Text(list) == before, what + " changed it to " + Fuzz_Text(list));
    }
    Tcl_InvalidateStringRep(snapshot.get());
    FUZZ_CHECK(Fuzz_Text(snapshot.get()) == snapshotText, "a duplicate saw " + what);
}

constexpr size_t MAX_OPERATIONS = 64;

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tcl_Interp *interp = Fuzz_Interp();
    RoundTrip(interp, std::string(reinterpret_cast<const char *>(data), size));

    // First line: the list; every further line: one operation on it.
    std::vector<std::string> lines = Fuzz_Split(data, size, '\n');
    FuzzRef list(lines[0]);
    if (Tcl_ConvertToType(nullptr, list.get(), &keylObjType) != TCL_OK) {
        return 0;
    }
    for (size_t i = 1; i < lines.size() && i <= MAX_OPERATIONS; i++) {
        RunOperation(interp, list.get(), lines[i]);
        RoundTrip(interp, Fuzz_Text(list.get()));
    }
    Tcl_ResetResult(interp);
    return 0;
}
