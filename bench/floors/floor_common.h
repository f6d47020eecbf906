// Helpers shared by the floor programs: a monotonic clock, reading the
// process's resident memory, parsing the iteration count and printing the
// one "RESULT <value>" line that the benchmark runner reads.
#ifndef BENCH_FLOOR_COMMON_H
#define BENCH_FLOOR_COMMON_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace floorbench {

inline double
NowSeconds()
{
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// VmRSS of this process in KiB, or -1 when /proc is not readable.
inline long
ResidentKiB()
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

// The positive integer argument at argv[index], or exits with a usage line.
inline long
CountArg(int argc, char **argv, int index, const char *usage)
{
    long n = index < argc ? std::strtol(argv[index], nullptr, 10) : 0;
    if (n <= 0) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        std::exit(2);
    }
    return n;
}

inline int
Result(double value)
{
    std::printf("RESULT %.6g\n", value);
    return 0;
}

inline int
Fail(const char *what)
{
    std::fprintf(stderr, "floor failed: %s\n", what);
    return 1;
}

} // namespace floorbench

#endif
