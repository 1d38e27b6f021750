#pragma once

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// A path as this system compares paths: Windows ignores letter case ("c:\art" is "C:\ART"),
// other systems compare the bytes.
std::u32string ComparablePath(std::string_view path);

// Whether two paths in the system's form name the same place.
bool SamePath(std::string_view a, std::string_view b);

} // namespace kestrane::platform::browse
