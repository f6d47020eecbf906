// Fuzz target for handle texts. The input, as text, is read as a thread
// handle ("tid%p"), looked up among the mutex and condition handles
// ("%cid%d") and the pool handles ("tpool%p"), and as a command name that
// may be an element handle ("::%p"); its bytes also give addresses and
// numbers whose formatted handles must read back as the same value, and a
// short program of element operations checked against a model of which
// element handles are live.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "fuzz.h"
#include "pool/tpool_int.h"
#include "sharedvars/sv_int.h"
#include "sync/sp_int.h"
#include "threads/threads_int.h"

namespace {

// What the one-time set-up made: live handles of each registry and a pool.
struct Fixture {
    // Together with conds, this must name every handle the process puts in the package's
    // registries, because CheckSyncHandle demands that a lookup succeeds exactly for the names
    // listed here.
    std::vector<std::string> mutexes;
    std::vector<std::string> conds;
    std::string pool;
    // Held without a use count of its own; it stays valid because the pool is never destroyed, and
    // the pool checks compare against it by address.
    TpoolRecord *poolRecord = nullptr;
    SpHandleBucket *privateRegistry = nullptr; // for entries the input names
    // Carried from input to input, unlike ElementModel, since a handle's command can still be
    // called after its element is gone and a later input may spell its name.
    std::set<std::string> elementHandles;      // every element handle name ever made
};

// Null until the first input arrives, then kept for the rest of the process.
Fixture *fixture = nullptr;

// For scripts that must succeed: an error stops the run with the script and its message, so
// callers can use the returned text without checking a code.
std::string
Eval(Tcl_Interp *interp, const char *script)
{
    if (Tcl_Eval(interp, script) != TCL_OK) {
        Fuzz_Fail(__FILE__, __LINE__, script, Tcl_GetStringResult(interp));
    }
    return Fuzz_Result(interp);
}

void
Fixture_Make(Tcl_Interp *interp)
{
    fixture = new Fixture;
    for (const char *script : {"thread::mutex create", "thread::mutex create -recursive",
                               "thread::rwmutex create", "thread::mutex create"}) {
        fixture->mutexes.push_back(Eval(interp, script));
    }
    for (int i = 0; i < 2; i++) {
        fixture->conds.push_back(Eval(interp, "thread::cond create"));
    }
    fixture->pool = Eval(interp, "tpool::create"); // no worker until a job is posted
    fixture->poolRecord = Tpool_FindPool(nullptr, fixture->pool.c_str());
    FUZZ_CHECK(fixture->poolRecord != nullptr, fixture->pool);
    Tpool_Unuse(fixture->poolRecord); // the registry keeps it
    // CheckThreadHandle relies on this: it expects the current thread, and no other, to be
    // reported as alive.
    Eval(interp, "thread::id");       // registers this thread

    // Tcl_Alloc hands out raw storage, so the buckets are value-initialised in place before the
    // loop below takes their locks and sets up their tables.
    void *memory = Tcl_Alloc(SP_BUCKET_COUNT * sizeof(SpHandleBucket));
    fixture->privateRegistry = new (memory) SpHandleBucket[SP_BUCKET_COUNT]{};
    for (int i = 0; i < SP_BUCKET_COUNT; i++) {
        MutexGuard guard(&fixture->privateRegistry[i].lock);
        Tcl_InitHashTable(&fixture->privateRegistry[i].handles, TCL_STRING_KEYS);
    }
}

bool
Contains(const std::vector<std::string> &list, const std::string &text)
{
    for (const std::string &item : list) {
        if (item == text) {
            return true;
        }
    }
    return false;
}

// The bucket a "%cid%d" handle number belongs to.
SpHandleBucket *
Sp_ExpectedBucket(SpHandleBucket *registry, long number)
{
    // The remainder takes the sign of the number, so a negative handle number gives a negative
    // index that has to be shifted up. For -1 the remainder is -1 and the last bucket is chosen.
    long index = number % SP_BUCKET_COUNT;
    return &registry[index < 0 ? index + SP_BUCKET_COUNT : index];
}

// Enters text in the private registry, finds it, removes it.
void
CheckPrivateEntry(const std::string &text, SpHandleBucket *expectedBucket)
{
    // The entry lives on this stack frame, so it has to leave the registry before the function
    // returns; otherwise the table would keep a pointer to a dead frame.
    SpEntryHead head{};
    Sp_AddEntry(fixture->privateRegistry, text.c_str(), &head);
    // This holds for any text, handle-shaped or not. The exact bucket is checked only when the
    // caller could work one out from a number.
    FUZZ_CHECK(head.bucket >= fixture->privateRegistry &&
                   head.bucket < fixture->privateRegistry + SP_BUCKET_COUNT,
               text);
    if (expectedBucket != nullptr) {
        FUZZ_CHECK(head.bucket == expectedBucket, "bucket of " + text);
    }
    SpEntryHead *found = Sp_FindEntry(fixture->privateRegistry, text.c_str());
    FUZZ_CHECK(found == &head, "entered, not found: " + text);
    Sp_ReleaseEntry(found);
    // Taken after the release, so the count read below should be back at zero. The guard lasts to
    // the end of the function and so covers the removal too, which leaves the registry empty for
    // the next text.
    MutexGuard guard(&head.bucket->lock);
    FUZZ_CHECK(head.useCount == 0, text);
    Tcl_DeleteHashEntry(head.hashEntry);
}

void
CheckThreadHandle(Tcl_Interp *interp, const std::string &text)
{
    // Handles are read as C strings, so the expectations use only the text before the first zero
    // byte; without one, find gives npos and the whole text is kept.
    const std::string ctext = text.substr(0, text.find('\0'));
    FuzzRef word(text);
    Tcl_ThreadId id = nullptr;
    Tcl_ResetResult(interp);
    const int code = Thr_ParseHandle(interp, word.get(), &id);
    if (ctext.compare(0, 3, "tid") != 0) {
        FUZZ_CHECK(code == TCL_ERROR, text);
    }
    // "tid0x" and one to sixteen hex digits: the value of the digits.
    const size_t digits = ctext.size() - std::min<size_t>(ctext.size(), 5);
    // digits counts what follows the five-character prefix, and the min above keeps shorter text
    // from wrapping around. "tid0x1f" has 2 digits and must give the id 31. Sixteen hex digits
    // fill 64 bits, so strtoull cannot overflow here.
    if (ctext.compare(0, 5, "tid0x") == 0 && digits >= 1 && digits <= 16 &&
        ctext.find_first_not_of("0123456789abcdefABCDEF", 5) == std::string::npos) {
        const unsigned long long hex = std::strtoull(ctext.c_str() + 5, nullptr, 16);
        FUZZ_CHECK(code == TCL_OK && reinterpret_cast<uintptr_t>(id) == hex, text);
    }
    if (code != TCL_OK) {
        FUZZ_CHECK(code == TCL_ERROR, text);
        FUZZ_CHECK(Fuzz_Result(interp) == "invalid thread handle \"" + ctext + "\"", text);
        return;
    }
    FUZZ_CHECK(Fuzz_Result(interp).empty(), text);
    char handle[THR_HANDLE_SIZE];
    Thr_FormatHandle(id, handle);
    FuzzRef formatted(handle);
    Tcl_ThreadId back = nullptr;
    // The ids are compared, not the texts, because the input may spell the same value differently,
    // for example with upper-case digits.
    FUZZ_CHECK(Thr_ParseHandle(interp, formatted.get(), &back) == TCL_OK && back == id, handle);
    FUZZ_CHECK(Thr_IsAlive(id) == (id == Tcl_GetCurrentThread()), handle);
    Tcl_ResetResult(interp);
    Thr_NoSuchThread(interp, id);
    FUZZ_CHECK(Fuzz_Result(interp) == std::string("thread \"") + handle + "\" does not exist", handle);

    // Only the command word needs a reference taken here; the handle word is already held by the
    // FuzzRef above.
    Tcl_Obj *objv[2] = {Tcl_NewStringObj("thread::exists", -1), word.get()};
    Tcl_IncrRefCount(objv[0]);
    FUZZ_CHECK(Tcl_EvalObjv(interp, 2, objv, TCL_EVAL_GLOBAL) == TCL_OK, text);
    Tcl_DecrRefCount(objv[0]);
    FUZZ_CHECK(Fuzz_Result(interp) == (id == Tcl_GetCurrentThread() ? "1" : "0"), text);
}

void
CheckSyncHandle(const std::string &text)
{
    const std::string ctext = text.substr(0, text.find('\0'));
    for (int kind = 0; kind < 2; kind++) {
        SpHandleBucket *registry = kind == 0 ? spMutexBuckets : spCondBuckets;
        const std::vector<std::string> &live = kind == 0 ? fixture->mutexes : fixture->conds;
        SpEntryHead *entry = Sp_FindEntry(registry, ctext.c_str());
        FUZZ_CHECK((entry != nullptr) == Contains(live, ctext), "lookup of " + ctext);
        if (entry != nullptr) {
            // Skips the kind letter and "id", so a handle ending in "id12" gives 12.
            long number = std::strtol(ctext.c_str() + 3, nullptr, 10);
            FUZZ_CHECK(entry->bucket == Sp_ExpectedBucket(registry, number), ctext);
            Sp_ReleaseEntry(entry);
            continue;
        }
        // Reached only for names that were not found, so the fixture's own handles are never
        // destroyed and stay usable for later inputs.
        const int destroyed =
            kind == 0 ? Sp_DestroyMutexEntry(ctext.c_str()) : Sp_DestroyCondEntry(ctext.c_str());
        FUZZ_CHECK(destroyed == -1, "destroyed an unknown handle " + ctext);
    }
    long number = 0;
    char kind = 0;
    int consumed = 0;
    SpHandleBucket *expected = nullptr;
    // Nine characters at most keep the number within int range. consumed must cover the whole
    // text: "mid12x" stops after 5 of 6 characters and gets no expected bucket. The test of
    // ctext[3] rules out the blanks and the plus sign that %ld would also accept.
    if (std::sscanf(ctext.c_str(), "%cid%9ld%n", &kind, &number, &consumed) == 2 &&
        consumed == static_cast<int>(ctext.size()) && std::strchr("mrwc", kind) != nullptr &&
        (ctext[3] == '-' || (ctext[3] >= '0' && ctext[3] <= '9'))) {
        expected = Sp_ExpectedBucket(fixture->privateRegistry, number);
    }
    // Arbitrary text goes into the private registry, so the package's own registries never hold
    // names the fixture does not know.
    CheckPrivateEntry(ctext, expected);
}

void
CheckPoolHandle(const std::string &text)
{
    const std::string ctext = text.substr(0, text.find('\0'));
    TpoolRecord *pool = Tpool_FindPool(nullptr, ctext.c_str());
    if (ctext == fixture->pool) {
        FUZZ_CHECK(pool == fixture->poolRecord, ctext);
    }
    if (ctext.compare(0, 5, "tpool") != 0) {
        FUZZ_CHECK(pool == nullptr, ctext);
    }
    // A text other than the formatted handle may also resolve, but only to the one pool there is.
    // Each successful lookup must be paired with Tpool_Unuse, or the use count would grow with
    // every input.
    if (pool != nullptr) {
        FUZZ_CHECK(pool == fixture->poolRecord, ctext);
        Tpool_Unuse(pool);
    }
}

// Formatted from values out of the input, each handle reads back as its value.
void
CheckFormats(const uint8_t *data, size_t size)
{
    // Starting from zero defines the bytes that an input shorter than a pointer does not fill.
    uintptr_t address = 0;
    std::memcpy(&address, data, std::min(size, sizeof(address)));
    void *pointer = reinterpret_cast<void *>(address);

    char handle[TPOOL_HANDLE_SIZE];
    Thr_FormatHandle(static_cast<Tcl_ThreadId>(pointer), handle);
    FuzzRef thread(handle);
    Tcl_ThreadId id = nullptr;
    FUZZ_CHECK(Thr_ParseHandle(nullptr, thread.get(), &id) == TCL_OK && id == pointer, handle);

    // A pool handle carries the pool's number, not its address.
    std::snprintf(handle, sizeof(handle), "tpool%p", pointer);
    TpoolRecord *pool = Tpool_FindPool(nullptr, handle);
    // The input's value is taken as a pool number, so the lookup must miss unless it happens to
    // equal the number of the fixture's pool.
    const bool named = address == fixture->poolRecord->handleId;
    FUZZ_CHECK(pool == (named ? fixture->poolRecord : nullptr), handle);
    if (pool != nullptr) {
        Tpool_Unuse(pool);
    }
    Tpool_FormatHandle(fixture->poolRecord, handle);
    FUZZ_CHECK(fixture->pool == handle, handle);

    int32_t number = 0;
    std::memcpy(&number, data, std::min(size, sizeof(number)));
    // The first four bytes give the number and the fifth the kind: 6 % 4 is 2, which picks 'w'.
    // The number spans the whole int32_t range, negatives included, which the nine-character limit
    // in CheckSyncHandle does not reach.
    const char kind = "mrwc"[size > 4 ? data[4] % 4 : 0];
    char text[TCL_INTEGER_SPACE + 4];
    std::snprintf(text, sizeof(text), "%cid%d", kind, number);
    CheckPrivateEntry(text, Sp_ExpectedBucket(fixture->privateRegistry, number));
}

// The element commands the model follows: which handles are live, and the
// value of every element.
struct ElementModel {
    std::map<std::string, std::string> values;  // key -> value
    // The empty string can mark a deleted element because the program's keys are k0, k1 and k2.
    std::map<std::string, std::string> handles; // handle name -> key; "" once deleted
};

// Returns the Tcl code and leaves the value or message in the interpreter, where the caller must
// read it before running anything else. The name has to be an existing handle command, even if its
// element is gone.
int
CallHandle(Tcl_Interp *interp, const std::string &name, const char *method, const char *arg)
{
    Tcl_CmdInfo info;
    FUZZ_CHECK(Tcl_GetCommandInfo(interp, name.c_str(), &info) && info.objProc == Sv_HandleObjCmd,
               name);
    // The third object is made even without an argument, so the reference loops can treat all
    // three alike; only the word count passed to Tcl_EvalObjv differs.
    Tcl_Obj *objv[3] = {Tcl_NewStringObj(name.c_str(), -1), Tcl_NewStringObj(method, -1),
                        Tcl_NewStringObj(arg != nullptr ? arg : "", -1)};
    for (Tcl_Obj *obj : objv) {
        Tcl_IncrRefCount(obj);
    }
    Tcl_ResetResult(interp);
    const int code = Tcl_EvalObjv(interp, arg != nullptr ? 3 : 2, objv, TCL_EVAL_GLOBAL);
    for (Tcl_Obj *obj : objv) {
        Tcl_DecrRefCount(obj);
    }
    return code;
}

// Every handle of the key goes stale at once and stays so: setting the key again makes a new
// element, which the old handles must not reach.
void
Model_Forget(ElementModel *model, const std::string &key)
{
    model->values.erase(key);
    for (auto &handle : model->handles) {
        if (handle.second == key) {
            handle.second.clear();
        }
    }
}

void
RunElementProgram(Tcl_Interp *interp, const uint8_t *data, size_t size)
{
    ElementModel model;
    std::vector<std::string> names; // handles of this run, in order made
    for (size_t i = 0; i < size && i < 32; i++) {
        // One byte encodes a whole operation. Byte 20 gives op 2 (20 % 6) on key k0 (20 / 6 is 3,
        // and 3 % 3 is 0). For ops 4 and 5 the quotient by 18 selects a handle instead of a key.
        const int op = data[i] % 6;
        const std::string key = "k" + std::to_string(data[i] / 6 % 3);
        std::string script;
        switch (op) {
        case 0: {
            // The step number makes each set write a different value, so a stale read shows up as
            // a mismatch.
            const std::string value = "v" + std::to_string(i);
            Eval(interp, ("tsv::set fz " + key + " " + value).c_str());
            model.values[key] = value;
            break;
        }
        case 1:
            // The key may not exist, so an error is ignored here; Eval would stop the run.
            Tcl_Eval(interp, ("tsv::unset fz " + key).c_str());
            Model_Forget(&model, key);
            break;
        case 2: {
            const std::string name = Eval(interp, ("tsv::object fz " + key).c_str());
            char canonical[SV_HANDLE_SIZE];
            Tcl_CmdInfo info;
            FUZZ_CHECK(Tcl_GetCommandInfo(interp, name.c_str(), &info), name);
            Sv_HandleName(static_cast<SvHandle *>(info.objClientData), canonical);
            FUZZ_CHECK(name == canonical, name);
            // tsv::object creates a missing element with an empty value; emplace models that and
            // leaves the value of an existing key alone.
            model.values.emplace(key, "");
            model.handles[name] = key;
            fixture->elementHandles.insert(name);
            names.push_back(name);
            break;
        }
        case 3:
            // Reads through every handle of the run, so a change made by tsv::set or through
            // another handle of the same key must be visible in all of them.
            for (const auto &handle : model.handles) {
                const int code = CallHandle(interp, handle.first, "get", nullptr);
                if (handle.second.empty()) {
                    FUZZ_CHECK(code == TCL_ERROR && Fuzz_Result(interp) == "key has been deleted",
                               handle.first + ": " + Fuzz_Result(interp));
                } else {
                    FUZZ_CHECK(code == TCL_OK &&
                                   Fuzz_Result(interp) == model.values[handle.second],
                               handle.first + " of " + handle.second + ": " + Fuzz_Result(interp));
                }
            }
            break;
        case 4:
        case 5: {
            if (names.empty()) {
                break;
            }
            const std::string &name = names[data[i] / 18 % names.size()];
            // A copy, not a reference: Model_Forget clears the string in the map while it is still
            // comparing against the key it was given.
            const std::string target = model.handles[name];
            const bool remove = op == 4;
            const int code = CallHandle(interp, name, remove ? "pop" : "append", remove ? nullptr : "x");
            FUZZ_CHECK((code == TCL_OK) == !target.empty(), name + ": " + Fuzz_Result(interp));
            if (target.empty()) {
                FUZZ_CHECK(Fuzz_Result(interp) == "key has been deleted", name);
            } else if (remove) {
                // Compared before Model_Forget, which erases the expected value. A pop on the
                // handle returns the element's value and removes the element itself.
                FUZZ_CHECK(Fuzz_Result(interp) == model.values[target], name);
                Model_Forget(&model, target);
            } else {
                model.values[target] += "x";
                FUZZ_CHECK(Fuzz_Result(interp) == model.values[target], name);
            }
            break;
        }
        }
    }
    // Clears what the program left, so each input starts with no elements and CheckElementName can
    // expect only stale handles. The array may not exist, so the result is ignored.
    Tcl_Eval(interp, "tsv::unset fz");
}

// Any text naming an element handle command is one of the names made.
void
CheckElementName(Tcl_Interp *interp, const std::string &text)
{
    const std::string ctext = text.substr(0, text.find('\0'));
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, ctext.c_str(), &info) || info.objProc != Sv_HandleObjCmd) {
        return;
    }
    char canonical[SV_HANDLE_SIZE];
    Sv_HandleName(static_cast<SvHandle *>(info.objClientData), canonical);
    // Looked up by the canonical name because Tcl also finds a global command under other
    // spellings, such as one without the leading "::".
    FUZZ_CHECK(fixture->elementHandles.count(canonical) == 1, ctext);
    // Every element is gone after a program, so every handle is stale.
    FUZZ_CHECK(CallHandle(interp, ctext, "exists", nullptr) == TCL_OK && Fuzz_Result(interp) == "0",
               ctext + ": " + Fuzz_Result(interp));
    FUZZ_CHECK(CallHandle(interp, ctext, "get", nullptr) == TCL_ERROR &&
                   Fuzz_Result(interp) == "key has been deleted",
               ctext + ": " + Fuzz_Result(interp));
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tcl_Interp *interp = Fuzz_Interp();
    // Built on the first input, since it needs the interpreter with the package already
    // initialised.
    if (fixture == nullptr) {
        Fixture_Make(interp);
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    CheckThreadHandle(interp, text);
    CheckSyncHandle(text);
    CheckPoolHandle(text);
    CheckFormats(data, size);
    // Must run before CheckElementName, which counts on the elements having been unset and on the
    // names made by this input being recorded.
    RunElementProgram(interp, data, size);
    CheckElementName(interp, text);
    Tcl_ResetResult(interp);
    return 0;
}
