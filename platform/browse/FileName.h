#pragma once

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// What separates the parts of a path on this system.
#if defined(_WIN32)
inline constexpr char NativeSeparator = '\\';
#else
inline constexpr char NativeSeparator = '/';
#endif

// The full path of an entry of a directory: the directory, the separator unless the directory
// already ends with one (a root: "/", "C:\"), then the name.
std::string FileName(std::string_view directory, std::string_view name,
                     char separator = NativeSeparator);

} // namespace kestrane::platform::browse
