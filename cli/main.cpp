#include "cli/BatchCommand.h"
#include "cli/Interruption.h"
#include "cli/Processors.h"

#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
    using kestrane::cli::Interruption;
    std::ios::sync_with_stdio(false);
#if defined(__GLIBC__)
    // One memory pool for every thread, set before any is started. With a pool per worker, each
    // kept what its own files had freed, about 300 KiB a worker; the workers' few dozen small
    // allocations a file measured no slower from one pool.
    mallopt(M_ARENA_MAX, 1);
#endif
    Interruption::Install();
    kestrane::cli::RaiseOpenFileLimit();
    const int status = kestrane::cli::RunOptimizeTool({argv + 1, argv + argc}, std::cout, std::cerr,
                                                      &Interruption::Requested);
    std::cout.flush();
    Interruption::EndIfRequested(status != 0);
    return status;
}
