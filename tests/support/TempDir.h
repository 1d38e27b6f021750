#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrane::testing {

// A fresh directory on the real file system, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& Path() const { return path_; }
    // UTF-8, as the program takes names on every system.
    std::string File(const std::string& name) const;
    // Writes `bytes` to `name` inside the directory and returns the full path.
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

// Points XDG_CACHE_HOME back at the test process's own cache, after a test that set another
// (POSIX only).
void RestoreCacheHome();

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
// The names of a directory's entries, sorted: what a test expects to find left in it.
std::vector<std::string> DirectoryNames(const std::filesystem::path& directory);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// Between UTF-8 names and paths, which on Windows hold UTF-16.
std::filesystem::path PathOf(const std::string& utf8);
std::string TextOf(const std::filesystem::path& path);

} // namespace kestrane::testing
