#pragma once

#include <string>
#include <vector>

namespace kestrane::platform::browse {

enum class TDriveType { dtHardDisk, dtNetwork, dtCDROM, dtRAMDisk, dtRemovable };

// A volume that the user can browse.
struct TDrive {
    std::string root; // where it is mounted ("/media/usb"), or its root ("C:\")
    std::string name; // its label, or for a network volume where it comes from; may be empty
    TDriveType type;
    std::string directory; // its current directory
};

// The volumes of this system that hold the user's files, sorted by root, the root of the file
// system ("/", or the system's drive) always among them. Each one's current directory is its root.
// On Linux they come from the mount table (MountTable.cpp); on Windows from the drive letters
// (DrivesWin32.cpp).
std::vector<TDrive> ReadDrives();

// The drive that holds a directory: the one whose root is the longest that leads to it; 0 when
// none does.
int DriveOf(const std::vector<TDrive>& drives, const std::string& directory);

// What a drive selector shows for a drive: its root, and its name in brackets when it has one.
std::string DriveCaption(const TDrive& drive);

} // namespace kestrane::platform::browse
