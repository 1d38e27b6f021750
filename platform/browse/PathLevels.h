#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform::browse {

// One level of a directory's path, as the directory list shows it.
struct PathLevel {
    std::string name; // what the entry shows: the root ("/", "C:\") or one part
    std::string path; // the directory that the entry opens
    bool operator==(const PathLevel&) const = default;
};

inline void PrintTo(const PathLevel& level, std::ostream* out) {
    *out << "{" << level.name << ", " << level.path << "}";
}

// The levels of a directory in the form the system reports it (absolute, no trailing separator
// except at a root), from the root down to the directory itself. On Windows a path begins with
// a drive letter and colon, or with the server and share of a network path; elsewhere with the
// separator.
std::vector<PathLevel> PathLevels(std::string_view directory, char separator);

} // namespace kestrane::platform::browse
