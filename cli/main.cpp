#include "cli/BatchCommand.h"

#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return kestrane::cli::RunOptimizeTool({argv + 1, argv + argc}, std::cout, std::cerr);
}
