#pragma once

#include "platform/Exceptions.h"

#include <string>

namespace kestrane::platform::browse {

// A directory that cannot be found or entered.
class EDirectoryError : public Exception {
public:
    explicit EDirectoryError(const std::string& message) : Exception(message) {}
};

// The process's current directory, as the system reports it.
std::string CurrentDirectory();

// A directory in the form the system reports a current directory (absolute, no trailing separator
// except at a root; on Linux with links resolved, on Windows with a drive letter and colon), or
// EDirectoryError when it cannot be entered.
std::string EnterableDirectory(const std::string& directory);

// POSIX only (Directories.cpp): an enterable directory whose names can also be read, as the lists
// browse to it, or EDirectoryError ("Cannot open directory NAME") when it cannot be entered or
// listed.
std::string ListableDirectory(const std::string& directory);

// The directory itself while it can be entered, otherwise the nearest level above it that can:
// where the lists go when the directory they show is removed or renamed away. The root at last.
std::string NearestExistingDirectory(const std::string& directory);

// POSIX only (Directories.cpp): whether two directories in the system's form are the same one.
bool SameDirectory(const std::string& a, const std::string& b);

enum class TPathKind { Missing, Directory, Other };

// What a path leads to, through links.
TPathKind KindOfPath(const std::string& path);

} // namespace kestrane::platform::browse
