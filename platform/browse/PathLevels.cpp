#include "platform/browse/PathLevels.h"

#include "platform/browse/FileName.h"

#include <algorithm>

namespace kestrane::platform::browse {

std::vector<PathLevel> PathLevels(std::string_view directory, char separator) {
    // The root: "C:\" where a drive letter and colon come first, otherwise the separator alone.
    const std::size_t colon = directory.find(':');
    const std::size_t rootLength =
        colon != std::string_view::npos && colon < directory.find(separator) ? colon + 1 : 0;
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
