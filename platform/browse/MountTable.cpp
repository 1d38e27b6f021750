/*
 * Builds the drive list on Linux from the mount table and tells when that table changes.
 * ReadDrives takes each mount, drops those that hold no user's files or cannot be entered, sorts
 * the rest into kinds and looks up their labels. A label comes from the links in
 * /dev/disk/by-label or, failing that, from the first bytes of the device. What cannot be opened
 * or read gives an empty label or a "no", not an error, so one bad device does not cost the list.
 */
#include "platform/browse/MountTable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mntent.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrane::platform::browse {

namespace {

// Where a link leads, as the system resolves it; empty when it leads nowhere.
std::string Resolved(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, so free has to release it.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real != nullptr ? std::string(real.get()) : std::string();
}

std::string LastPart(const std::string& path) {
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole text is the last part.
    return path.substr(path.rfind('/') + 1);
}

std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

bool IsRemovableDevice(const std::string& device) {
    if (!device.starts_with("/dev/"))
        return false;
    const std::string target = Resolved(device);
    if (target.empty())
        return false;
    // The link in /sys/class/block leads to the device's own folder. For sdb1 that is
    // ".../sdb/sdb1", which has no "removable" file, so the flag is read from its parent
    // ".../sdb".
    const std::string block = Resolved("/sys/class/block/" + LastPart(target));
    if (block.empty())
        return false;
    // A partition has the flag on the disk that holds it.
    for (const std::string& place : {block, Parent(block)}) {
        std::ifstream flag(place + "/removable");
        std::string value;
        // The first flag that can be read decides; a file that did not open fails here too, and
        // the next place is tried.
        if (flag >> value)
            return value == "1";
    }
    return false;
}

// The label of a block device, from the names the system keeps for them.
std::string LabelOf(const std::string& device) {
    if (!device.starts_with("/dev/"))
        return {};
    const std::string target = Resolved(device);
    if (target.empty())
        return {};
    const std::string labels = "/dev/disk/by-label";
    struct CloseListing {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    const std::unique_ptr<DIR, CloseListing> listing(::opendir(labels.c_str()));
    if (listing != nullptr) {
        while (const dirent* entry = ::readdir(listing.get())) {
            // Both sides are resolved, so a device that the mount table names by some other link
            // is still found. The link's name is the label, in escaped form.
            if (entry->d_name[0] != '.' && Resolved(labels + "/" + entry->d_name) == target)
                return UnescapedLabel(entry->d_name);
        }
    }
    // No name kept for it (no udev, or a device it does not name): the file system's own.
    return VolumeLabel(target);
}

// The bytes of a label field: up to the first NUL, spaces that pad it taken off the end.
std::string LabelField(const unsigned char* field, std::size_t size) {
    std::string label(reinterpret_cast<const char*>(field), size);
    // A label that fills its field has no NUL, hence the min.
    label.erase(std::min(label.find('\0'), label.size()));
    // In a field of nothing but spaces find_last_not_of gives npos, and npos + 1 is 0, so the
    // label becomes empty.
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

} // namespace

std::string VolumeLabel(const std::string& device) {
    // O_NONBLOCK keeps the open from waiting for the device. A user who may not read the device
    // gets no label.
    const int file = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0)
        return {};
    std::array<unsigned char, 2048> start{};
    const ssize_t got = ::pread(file, start.data(), start.size(), 0);
    ::close(file);
    // The offsets below are read without further checks, so a shorter read ends here; the furthest
    // byte used is at 1024 + 120 + 15 = 1159.
    if (got != static_cast<ssize_t>(start.size()))
        return {};
    // ext2/3/4: the superblock at 1024, its magic 0xEF53 at 56 and the label (16 bytes) at 120.
    const unsigned char* super = start.data() + 1024;
    // The magic is stored low byte first.
    if (super[56] == 0x53 && super[57] == 0xEF)
        return LabelField(super + 120, 16);
    // FAT: a boot sector ending 55 AA; its label (11 bytes) after the type name it also holds,
    // at 43 on FAT12/16 and 71 on FAT32. "NO NAME" stands for none.
    if (start[510] == 0x55 && start[511] == 0xAA) {
        // In both layouts the label ends where the type name starts: 43 + 11 = 54 and 71 + 11 =
        // 82. The type name is tested to learn which layout this is.
        for (const auto& [type, label] : {std::pair{54, 43}, std::pair{82, 71}}) {
            if (std::string_view(reinterpret_cast<const char*>(start.data()) + type, 3) == "FAT") {
                const std::string name = LabelField(start.data() + label, 11);
                return name == "NO NAME" ? std::string() : name;
            }
        }
    }
    return {};
}

bool IsPseudoMount(std::string_view root, std::string_view type) {
    static constexpr std::array<std::string_view, 24> pseudoTypes{
        "proc",       "sysfs",      "devtmpfs",  "devpts",  "cgroup",          "cgroup2",
        "securityfs", "pstore",     "debugfs",   "tracefs", "configfs",        "fusectl",
        "mqueue",     "hugetlbfs",  "bpf",       "autofs",  "binfmt_misc",     "efivarfs",
        "nsfs",       "rpc_pipefs", "selinuxfs", "rootfs",  "fuse.gvfsd-fuse", "fuse.portal"};
    if (std::find(pseudoTypes.begin(), pseudoTypes.end(), type) != pseudoTypes.end())
        return true;
    // The area itself or something below it: "/run" takes in "/run/user" but not "/runner".
    const auto within = [&](std::string_view area) {
        return root == area ||
               (root.starts_with(area) && root.substr(area.size()).starts_with('/'));
    };
    // This has to come before the test for "/run", which would take in the removable media mounted
    // here.
    if (within("/run/media"))
        return false;
    return within("/proc") || within("/sys") || within("/dev") || within("/run") ||
           within("/var/run") || within("/var/lock") || within("/snap");
}

TDriveType MountDriveType(std::string_view root, std::string_view type, const std::string& device) {
    static constexpr std::array<std::string_view, 14> networkTypes{
        "nfs",  "nfs4", "cifs",  "smb3",       "smbfs",     "ncpfs", "afs",
        "ceph", "9p",   "sshfs", "fuse.sshfs", "glusterfs", "davfs", "fuse.davfs2"};
    // The file system's type goes before the place, so a network share or a disc mounted under
    // /media keeps its own kind. The device is looked up last, only when nothing else has settled
    // it.
    if (std::find(networkTypes.begin(), networkTypes.end(), type) != networkTypes.end())
        return TDriveType::dtNetwork;
    if (type == "iso9660" || type == "udf" || type == "cdfs" || type == "cd9660")
        return TDriveType::dtCDROM;
    if (type == "tmpfs" || type == "ramfs")
        return TDriveType::dtRAMDisk;
    if (root.starts_with("/media/") || root.starts_with("/run/media/") || IsRemovableDevice(device))
        return TDriveType::dtRemovable;
    return TDriveType::dtHardDisk;
}

std::string UnescapedLabel(std::string_view name) {
    std::string label;
    for (std::size_t at = 0; at < name.size(); ++at) {
        // Both digits must be there and be hexadecimal, so stoi has a number to read. "My\x20Disk"
        // becomes "My Disk"; a backslash that starts no such escape is kept.
        if (name[at] == '\\' && at + 3 < name.size() && name[at + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(name[at + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[at + 3]))) {
            label += static_cast<char>(std::stoi(std::string(name.substr(at + 2, 2)), nullptr, 16));
            at += 3;
        } else {
            label += name[at];
        }
    }
    return label;
}

MountChanges::MountChanges() : descriptor_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

MountChanges::~MountChanges() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void MountChanges::Drain() {
    // The kernel marks the file once the table changed, until it is read again from the start.
    if (descriptor_ < 0 || ::lseek(descriptor_, 0, SEEK_SET) != 0)
        return;
    // The text is thrown away; reading it to the end is what counts.
    std::array<char, 4096> table{};
    while (::read(descriptor_, table.data(), table.size()) > 0) {
    }
}

std::vector<TDrive> ReadDrives() {
    std::vector<TDrive> drives;
    if (FILE* table = ::setmntent("/proc/self/mounts", "r")) {
        mntent entry{};
        std::array<char, 4096> strings{};
        // The entry's strings lie in the buffer, which the next call overwrites. The root and the
        // device are copied for that reason; the type is only a view, good for this round.
        while (::getmntent_r(table, &entry, strings.data(), static_cast<int>(strings.size()))) {
            const std::string root = entry.mnt_dir;
            const std::string_view type = entry.mnt_type;
            const std::string device = entry.mnt_fsname;
            struct stat status {};
            // The pseudo mounts are sorted out first, before the file system is asked about the
            // place. X_OK on a directory is the right to enter it.
            if (IsPseudoMount(root, type) || ::stat(entry.mnt_dir, &status) != 0 ||
                !S_ISDIR(status.st_mode) || ::access(entry.mnt_dir, X_OK) != 0)
                continue;
            // A later mount on the same place hides the earlier one.
            std::erase_if(drives, [&](const TDrive& drive) { return drive.root == root; });
            const TDriveType driveType = MountDriveType(root, type, device);
            // A network mount is named by its source, as in "server:/share", and no label is
            // looked for.
            drives.push_back({root, driveType == TDriveType::dtNetwork ? device : LabelOf(device),
                              driveType, root});
        }
        ::endmntent(table);
    }
    // This also covers a mount table that could not be opened, so the list is never empty.
    if (std::none_of(drives.begin(), drives.end(),
                     [](const TDrive& drive) { return drive.root == "/"; }))
        drives.push_back({"/", {}, TDriveType::dtHardDisk, "/"});
    // "/" sorts before the longer paths that start with it, so it comes first, at the index 0 that
    // DriveOf falls back to.
    std::sort(drives.begin(), drives.end(),
              [](const TDrive& a, const TDrive& b) { return a.root < b.root; });
    return drives;
}

} // namespace kestrane::platform::browse
