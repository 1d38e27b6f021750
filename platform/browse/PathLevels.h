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

// How far the directory list indents an entry, in pixels: the levels from the root (0) down to
// the current directory (`current`) a `step` apart, but at most `most` in all, so that the levels
// above the current one come closer once the path is deep; the subdirectories (`current` + 1)
// one step further in. The names of the current directory and its subdirectories keep the room
// to be read at any depth.
int LevelIndent(int level, int current, int step, int most);

} // namespace kestrane::platform::browse
