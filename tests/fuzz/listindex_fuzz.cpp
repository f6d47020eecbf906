// Fuzz target for list index words: the first four bytes are the end value,
// the rest is the index text. The index must be read the same with and
// without an interpreter, from a fresh object and from one already read
// (an integer by then), and agree with the forms it may take: e, en or end;
// end-N (the end value minus N, held within the int range); a Tcl integer.
#include <climits>
#include <cstring>

#include "fuzz.h"
#include "sharedvars/sv_int.h"

namespace {

// A decimal number without leading zeros, as strtoll reads it.
bool
Plain_Decimal(const std::string &text, long long *value)
{
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size() || text.size() - i > 12 || (text[i] == '0' && text.size() - i > 1)) {
        return false;
    }
    for (size_t j = i; j < text.size(); j++) {
        if (text[j] < '0' || text[j] > '9') {
            return false;
        }
    }
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

int
Clamp(long long value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void
CheckIndex(Tcl_Interp *interp, const std::string &text, int endValue)
{
    const std::string what = "index \"" + text + "\" end " + std::to_string(endValue);
    FuzzRef word(text);
    Tcl_Size quiet = 0;
    const int quietCode = Sv_GetListIndex(nullptr, word.get(), endValue, &quiet);
    // Read again: the word is now an integer when it was one.
    Tcl_Size again = 0;
    FUZZ_CHECK(Sv_GetListIndex(nullptr, word.get(), endValue, &again) == quietCode, what);
    FuzzRef fresh(text);
    Tcl_Size loud = 0;
    Tcl_ResetResult(interp);
    const int loudCode = Sv_GetListIndex(interp, fresh.get(), endValue, &loud);
    FUZZ_CHECK(loudCode == quietCode, what);
    FUZZ_CHECK(Fuzz_Text(word.get()) == text && Fuzz_Text(fresh.get()) == text, what);

    const bool endWord = !text.empty() && text.size() <= 3 && text == std::string("end", text.size());
    const bool endMinus = text.compare(0, 4, "end-") == 0;
    long long n = 0;
    if (quietCode == TCL_OK) {
        FUZZ_CHECK(again == quiet && loud == quiet, what);
        FUZZ_CHECK(Fuzz_Result(interp).empty(), what);
    } else {
        FUZZ_CHECK(quietCode == TCL_ERROR, what);
        const std::string message = Fuzz_Result(interp);
        if (!endMinus) {
            const std::string start = "bad index \"" + text.substr(0, text.find('\0')) +
                                      "\": must be integer or end?-integer?";
            FUZZ_CHECK(message.compare(0, start.size(), start) == 0, what + ": " + message);
        } else {
            FUZZ_CHECK(!message.empty(), what);
        }
    }

    if (endWord) {
        FUZZ_CHECK(quietCode == TCL_OK && quiet == endValue, what);
    } else if (endMinus) {
        if (Plain_Decimal(text.substr(4), &n) && text[4] != '-' && text[4] != '+' && n <= INT_MAX) {
            FUZZ_CHECK(quietCode == TCL_OK, what);
            FUZZ_CHECK(quiet == Clamp(static_cast<long long>(endValue) - n), what);
        }
        if (quietCode == TCL_OK) {
            // Whatever Tcl_GetInt makes of the text from the "-" on.
            int offset = 0;
            FUZZ_CHECK(Tcl_GetInt(nullptr, text.c_str() + 3, &offset) == TCL_OK, what);
            FUZZ_CHECK(quiet == Clamp(static_cast<long long>(endValue) + offset), what);
        }
    } else if (!text.empty() && text[0] == 'e' &&
               text.compare(0, std::min<size_t>(text.size(), 3), "end", 0,
                            std::min<size_t>(text.size(), 3)) == 0) {
        FUZZ_CHECK(quietCode == TCL_ERROR, what); // end followed by anything but "-"
    } else {
        FuzzRef plain(text);
        int value = 0;
        const int intCode = Tcl_GetIntFromObj(nullptr, plain.get(), &value);
        FUZZ_CHECK(intCode == quietCode, what);
        if (intCode == TCL_OK) {
            FUZZ_CHECK(quiet == value, what);
        }
        if (Plain_Decimal(text, &n) && n >= INT_MIN && n <= INT_MAX) {
            FUZZ_CHECK(quietCode == TCL_OK && quiet == n, what);
        }
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    int32_t endValue = 0;
    std::memcpy(&endValue, data, sizeof(endValue));
    const std::string text(reinterpret_cast<const char *>(data) + 4, size - 4);
    Tcl_Interp *interp = Fuzz_Interp();
    CheckIndex(interp, text, endValue);
    // The end values callers pass: list lengths minus one, from -1 up.
    CheckIndex(interp, text, -1);
    CheckIndex(interp, text, endValue & 0xffff);
    Tcl_ResetResult(interp);
    return 0;
}
