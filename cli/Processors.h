#pragma once

namespace kestrane::cli {

// The processors this process may run on: under taskset, a container's CPU limit or a Windows
// job's affinity that is fewer than the machine has, and more workers than that only take turns.
unsigned UsableProcessors();

// Raises the number of files this process may have open (the soft limit) to the most it is
// allowed (the hard one), as a batch of many files keeps several open for each; what it may
// then open is what the batch keeps itself within.
void RaiseOpenFileLimit();

} // namespace kestrane::cli
