#pragma once

#include <filesystem>
#include <string>

namespace kestrane::cli {

// Names are 8-bit text throughout the command (UTF-8 on Windows, whatever bytes the name has
// elsewhere); these turn one into a path and back without loss, where a path's own conversion
// would use the code page on Windows.
std::filesystem::path PathOf(const std::string& name);
std::string TextOf(const std::filesystem::path& path);

// Makes the directory `name`, at any length of path: false when it cannot, or it is there.
bool MakeDirectory(const std::string& name);
// Makes the directory `name` and every one above it that is missing, at any length of path.
// Whether it could shows when a file is made in it.
void MakeDirectories(const std::string& name);

} // namespace kestrane::cli
