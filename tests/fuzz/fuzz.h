// Shared by the fuzz targets: the one interpreter of the process (made, with
// the package initialised in it, before the first input), owned references,
// text of objects and a check that stops the run with a message.
#ifndef THREAD_TESTS_FUZZ_H
#define THREAD_TESTS_FUZZ_H

#include <tcl.h>

#include "common/tcl_compat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The interpreter of the process; the first call creates it and runs
// Thread_Init, which also sets up the stubs table the package code uses.
Tcl_Interp *Fuzz_Interp();

// Prints what failed and aborts, so libFuzzer records the input as a crash.
[[noreturn]] void Fuzz_Fail(const char *file, int line, const char *what, const std::string &detail);

#define FUZZ_CHECK(cond, detail)                                                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            Fuzz_Fail(__FILE__, __LINE__, #cond, (detail));                                        \
        }                                                                                          \
    } while (0)

// A referenced object, released at the end of the scope.
class FuzzRef {
  public:
    explicit FuzzRef(Tcl_Obj *obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
    explicit FuzzRef(const std::string &text)
        : FuzzRef(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())))
    {
    }
    ~FuzzRef() { Tcl_DecrRefCount(obj_); }
    FuzzRef(const FuzzRef &) = delete;
    FuzzRef &operator=(const FuzzRef &) = delete;
    Tcl_Obj *get() const { return obj_; }

  private:
    Tcl_Obj *obj_;
};

// The whole text of an object, zero bytes included.
inline std::string
Fuzz_Text(Tcl_Obj *obj)
{
    Tcl_Size length = 0;
    const char *bytes = Tcl_GetStringFromObj(obj, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

inline std::string
Fuzz_Result(Tcl_Interp *interp)
{
    return Fuzz_Text(Tcl_GetObjResult(interp));
}

// The pieces of data between occurrences of sep (at least one piece).
inline std::vector<std::string>
Fuzz_Split(const uint8_t *data, size_t size, char sep)
{
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == static_cast<uint8_t>(sep)) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(static_cast<char>(data[i]));
        }
    }
    return pieces;
}

#endif // THREAD_TESTS_FUZZ_H
