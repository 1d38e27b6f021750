#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform::browse {

// Which names a file list shows: patterns separated by ";" ("*.bmp;*.dib"), each with * for any
// run of characters and ? for one character, letter case ignored. Spaces around a pattern do not
// count, and "*.*" means every name, with a dot or without. A mask with no pattern matches nothing.
class FileMask {
public:
    explicit FileMask(std::string_view mask);

    bool Matches(std::string_view name) const;

private:
    std::vector<std::u32string> patterns_; // letter case folded
};

// What a file list shows of a directory: its ordinary files (no directories, no hidden files, no
// devices, pipes or sockets) whose names match `mask`, sorted by name.
std::vector<std::string> MatchingFiles(const std::string& directory, std::string_view mask);

} // namespace kestrane::platform::browse
