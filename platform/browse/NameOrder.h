#pragma once

#include <string>
#include <vector>

namespace kestrane::platform::browse {

// Sorts names by the way they are shown, letter case ignored; names that look alike then follow
// the order of their bytes, so that the order is the same at every reading.
void SortNames(std::vector<std::string>& names);

} // namespace kestrane::platform::browse
