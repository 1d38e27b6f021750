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

// The system's word that volumes were mounted or unmounted, on a descriptor that a window's event
// loop listens on for an exceptional condition (POLLPRI): on Linux the mount table's own file.
// -1 where the system gives no such word (RootDrive.cpp); the drives are then those read at the
// start. Defined for POSIX systems only.
class MountChanges {
public:
    MountChanges();
    MountChanges(const MountChanges&) = delete;
    MountChanges& operator=(const MountChanges&) = delete;
    ~MountChanges();

    int Descriptor() const { return descriptor_; }

    // Takes the word, so that the next change is told again.
    void Drain();

private:
    int descriptor_ = -1;
};

// The drive that holds a directory: the one whose root is the longest that leads to it; 0 when
// none does.
int DriveOf(const std::vector<TDrive>& drives, const std::string& directory);

// What a drive selector shows for a drive: its root, and its name in brackets when it has one.
std::string DriveCaption(const TDrive& drive);

} // namespace kestrane::platform::browse
