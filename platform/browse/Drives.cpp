#include "platform/browse/Drives.h"

#include "platform/browse/CaseFolding.h"
#include "platform/browse/DisplayName.h"
#include "platform/browse/FileName.h"

namespace kestrane::platform::browse {

namespace {

// Paths as the system compares them: Windows ignores letter case ("c:\" is "C:\").
std::u32string Comparable(std::string_view path) {
    if (NativeSeparator == '\\')
        return FoldedName(path);
    return {path.begin(), path.end()};
}

} // namespace

int DriveOf(const std::vector<TDrive>& drives, const std::string& directory) {
    const std::u32string seen = Comparable(directory);
    int best = 0;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const std::string& root = drives[i].root;
        const bool holds =
            seen == Comparable(root) || seen.starts_with(Comparable(FileName(root, "")));
        if (holds && root.size() > bestLength) {
            best = static_cast<int>(i);
            bestLength = root.size();
        }
    }
    return best;
}

std::string DriveCaption(const TDrive& drive) {
    const std::string root = DisplayName(drive.root);
    return drive.name.empty() ? root : root + "  [" + DisplayName(drive.name) + "]";
}

} // namespace kestrane::platform::browse
