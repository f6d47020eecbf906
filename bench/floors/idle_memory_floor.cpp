// Floor of idle-thread memory: count threads each keep an initialised
// interpreter alive in its event loop; prints the growth of resident memory
// per thread, in KiB, measured once all are serving events.
#include <vector>

#include "floor_common.h"
#include "floor_loop.h"

int
main(int argc, char **argv)
{
    using namespace floorbench;
    long count = CountArg(argc, argv, 1, "threads");
    (void)SetUpTcl(argv[0]);
    std::vector<LoopThread> loops(static_cast<size_t>(count));
    long before = ResidentKiB();
    if (!Loop_Start(loops.data(), static_cast<int>(count))) {
        return Fail("cannot create a thread");
    }
    long after = ResidentKiB();
    Loop_StopAll(loops.data(), static_cast<int>(count));
    if (before < 0 || after < 0) {
        return Fail("cannot read /proc/self/status");
    }
    return Result(static_cast<double>(after - before) / static_cast<double>(count));
}
