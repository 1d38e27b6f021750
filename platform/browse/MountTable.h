#pragma once

#include "platform/browse/Drives.h"

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// How the drive list reads Linux's mount table: which mounts count, and what each one is.

// Mounts that hold no files of the user's: the kernel's views of itself and the system's
// run-time areas (removable disks under /run/media excepted).
bool IsPseudoMount(std::string_view root, std::string_view type);

// The kind of a mount, by its file system type, where it is mounted and its device.
TDriveType MountDriveType(std::string_view root, std::string_view type, const std::string& device);

// The label that a volume's own file system holds (ext2/3/4, FAT), read from its device or image;
// empty when there is none, the file system is another or the device cannot be read. The drive
// list takes it where the system keeps no name for the label (no /dev/disk/by-label).
std::string VolumeLabel(const std::string& device);

// A name of /dev/disk/by-label as the label it stands for: udev writes spaces, slashes and other
// bytes as \xHH.
std::string UnescapedLabel(std::string_view name);

} // namespace kestrane::platform::browse
