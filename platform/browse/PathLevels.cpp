#include "platform/browse/PathLevels.h"

#include "platform/browse/FileName.h"

#include <algorithm>

namespace kestrane::platform::browse {

namespace {

// How much of a directory is its root, less the separator that ends it: "C:" of "C:\ART",
// "\\studio\art" of a network share "\\studio\art\old", nothing of "/home".
std::size_t RootLength(std::string_view directory, char separator) {
    const std::string_view separatorText{&separator, 1};
    if (separator == '\\' && directory.starts_with("\\\\")) {
        const std::size_t server = std::min(directory.find(separatorText, 2), directory.size());
        return std::min(directory.find(separatorText, server + 1), directory.size());
    }
    const std::size_t colon = directory.find(':');
    return colon != std::string_view::npos && colon < directory.find(separator) ? colon + 1 : 0;
}

} // namespace

std::vector<PathLevel> PathLevels(std::string_view directory, char separator) {
    const std::size_t rootLength = RootLength(directory, separator);
    std::string root(directory.substr(0, rootLength));
    root += separator;
    std::vector<PathLevel> levels{{root, root}};
    std::string path = root;
    for (std::size_t start = rootLength; start < directory.size();) {
        const std::size_t end = std::min(directory.find(separator, start), directory.size());
        if (end > start) {
            const std::string part(directory.substr(start, end - start));
            path = FileName(path, part, separator);
            levels.push_back({part, path});
        }
        start = end + 1;
    }
    return levels;
}

int LevelIndent(int level, int current, int step, int most) {
    if (level > current)
        return LevelIndent(current, current, step, most) + step;
    if (current <= 0)
        return 0;
    // Spread over the room there is, each level still further in than the one above it.
    const int room = std::max(std::min(step * current, most), current);
    return level * room / current;
}

} // namespace kestrane::platform::browse
