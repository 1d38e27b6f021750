/*
 * Sizes a run to what the system grants it: processors from the affinity mask, else the hardware
 * count, and open files up to the hard limit.
 */
#include "cli/Processors.h"

#include <bit>
#include <cstdint>
#include <thread>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace kestrane::cli {

unsigned UsableProcessors() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#elif defined(_WIN32)
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // One bit stands for each processor: a mask of binary 1011 gives 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
#endif
    // The library returns 0 when it cannot tell; callers still get at least 1.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

void RaiseOpenFileLimit() {
#if !defined(_WIN32)
    rlimit open{};
    if (getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur < open.rlim_max) {
        open.rlim_cur = open.rlim_max;
        // A failure here just leaves the old limit in force.
        setrlimit(RLIMIT_NOFILE, &open);
    }
#endif
}

} // namespace kestrane::cli
