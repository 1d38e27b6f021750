/*
 * Finds the drive that a directory lies on and makes the text that a selector shows for a drive.
 * Paths are compared in the form ComparablePath gives them.
 */
#include "platform/browse/Drives.h"

#include "platform/browse/DisplayName.h"
#include "platform/browse/FileName.h"
#include "platform/browse/PathComparison.h"

namespace kestrane::platform::browse {

int DriveOf(const std::vector<TDrive>& drives, const std::string& directory) {
    const std::u32string seen = ComparablePath(directory);
    int best = 0;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const std::string& root = drives[i].root;
        // FileName with an empty name ends the root with a separator, so "/media/usb" holds
        // "/media/usb/a" but not "/media/usb2". The root itself has no such ending, hence the
        // first test.
        const bool holds =
            seen == ComparablePath(root) || seen.starts_with(ComparablePath(FileName(root, "")));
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
