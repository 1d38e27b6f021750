#include "platform/browse/Drives.h"

namespace kestrane::platform::browse {

// Systems whose mount table is read in no way of ours: the root holds every volume.
std::vector<TDrive> ReadDrives() {
    return {{"/", {}, TDriveType::dtHardDisk, "/"}};
}

MountChanges::MountChanges() = default;
MountChanges::~MountChanges() = default;
void MountChanges::Drain() {}

} // namespace kestrane::platform::browse
