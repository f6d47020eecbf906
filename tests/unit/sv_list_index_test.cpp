// List index words at the edges of the int range: on Tcl 8.6 an end-N
// offset that Tcl_GetInt wraps into any int gives an index held to the int
// range, not a signed overflow (undefined behaviour, and a wrapped value
// when it "works"); on Tcl 9 the index is the exact size.
#include <gtest/gtest.h>

#include <climits>

#include "sharedvars/sv_int.h"
#include "unit.h"

namespace {

TEST(SvListIndex, EndOffsetsStayInTheIntRange)
{
    struct Case {
        const char *text;
        Tcl_Size endValue;
        long long expected;  // on Tcl 8.6, whose indices are ints
        long long exact;     // on Tcl 9, whose indices are sizes: no wrap, no clamp here
    };
    const Case cases[] = {
        {"end-1", 5, 4, 4},
        {"end-0", -1, -1, -1},
        {"end-2147483647", 0, -INT_MAX, -INT_MAX},
        {"end-2147483648", -1, INT_MIN, -2147483649LL},        // empty list, lowest offset
        {"end-2147483648", 2147483646, -2, -2},
        {"end-2147483649", 5, INT_MAX, 5 - 2147483649LL},      // 8.6's Tcl_GetInt wraps this to +INT_MAX
        {"end-4294967295", 5, 6, 5 - 4294967295LL},            // ... and this one to +1
    };
    for (const Case &c : cases) {
        Tcl_Obj *word = Tcl_NewStringObj(c.text, -1);
        Tcl_IncrRefCount(word);
        Tcl_Size index = 0;
        EXPECT_EQ(Sv_GetListIndex(nullptr, word, c.endValue, &index), TCL_OK) << c.text;
        EXPECT_EQ(index, TCL_MAJOR_VERSION >= 9 ? c.exact : c.expected)
            << c.text << " with end " << c.endValue;
        Tcl_DecrRefCount(word);
    }
}

} // namespace
