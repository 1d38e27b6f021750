#include "cli/BatchCommand.h"
#include "cli/Interruption.h"
#include "cli/Processors.h"

#include <iostream>

int main(int argc, char** argv) {
    using kestrane::cli::Interruption;
    std::ios::sync_with_stdio(false);
    Interruption::Install();
    kestrane::cli::RaiseOpenFileLimit();
    const int status = kestrane::cli::RunOptimizeTool({argv + 1, argv + argc}, std::cout, std::cerr,
                                                      &Interruption::Requested);
    std::cout.flush();
    Interruption::EndIfRequested(status != 0);
    return status;
}
