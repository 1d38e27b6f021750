#pragma once

namespace kestrane::cli {

// The processors this process may run on: under taskset, a container's CPU limit or a Windows
// job's affinity that is fewer than the machine has, and more workers than that only take turns.
unsigned UsableProcessors();

} // namespace kestrane::cli
