// List index words at the edges of the int range: an end-N offset that
// Tcl_GetInt wraps into any int gives an index held to the int range, not a
// signed overflow (undefined behaviour, and a wrapped value when it "works").
#include <gtest/gtest.h>

#include <climits>

#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

TEST(SvListIndex, EndOffsetsStayInTheIntRange)
{
    struct Case {
        const char *text;
        int endValue;
        int expected;
        bool wraps = false; // an offset past the int range, which only 8.6's Tcl_GetInt takes
    };
    const Case cases[] = {
        {"end-1", 5, 4},
        {"end-0", -1, -1},
        {"end-2147483647", 0, -INT_MAX},
        {"end-2147483648", -1, INT_MIN},        // empty list, lowest offset
        {"end-2147483648", 2147483646, -2},
        {"end-2147483649", 5, INT_MAX, true},   // Tcl_GetInt wraps this to +INT_MAX
        {"end-4294967295", 5, 6, true},         // ... and this one to +1
    };
    for (const Case &c : cases) {
        Tcl_Obj *word = Tcl_NewStringObj(c.text, -1);
        Tcl_IncrRefCount(word);
        int index = 0;
        if (c.wraps && TCL_MAJOR_VERSION >= 9) {
            // Tcl 9's Tcl_GetInt refuses a value past the int range.
            EXPECT_EQ(Sv_GetListIndex(nullptr, word, c.endValue, &index), TCL_ERROR) << c.text;
            Tcl_DecrRefCount(word);
            continue;
        }
        EXPECT_EQ(Sv_GetListIndex(nullptr, word, c.endValue, &index), TCL_OK) << c.text;
        EXPECT_EQ(index, c.expected) << c.text << " with end " << c.endValue;
        Tcl_DecrRefCount(word);
    }
}

} // namespace
