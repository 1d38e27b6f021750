// How the drive list reads Linux's mount table.

#include "platform/browse/MountTable.h"

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrane::platform::browse {
namespace {

TEST(IsPseudoMount, LeavesOutTheKernelsViewsAndTheRunTimeAreas) {
    struct Case {
        const char* root;
        const char* type;
        bool pseudo;
    };
    // Neither place nor type decides alone: tmpfs is a kernel view at /dev/shm but an ordinary
    // mount at /tmp. /run/media is kept although it lies under /run, and "/running" only begins
    // with the same letters.
    const Case cases[] = {
        {"/", "ext4", false},
        {"/proc", "proc", true},
        {"/sys/fs/cgroup", "cgroup2", true},
        {"/dev/shm", "tmpfs", true},
        {"/run/user/1000", "tmpfs", true},
        {"/run/media/ann/STICK", "vfat", false},
        {"/running", "ext4", false},
        {"/snap/core/1", "squashfs", true},
        {"/home/ann/.gvfs", "fuse.gvfsd-fuse", true},
        {"/tmp", "tmpfs", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(IsPseudoMount(test.root, test.type), test.pseudo) << test.root;
}

TEST(MountDriveType, IsTakenFromTheFileSystemAndThePlace) {
    struct Case {
        const char* root;
        const char* type;
        TDriveType drive;
    };
    // The place matters where the type says little: vfat and exfat under the media folders are
    // removable, while ext4 at "/" is a hard disk.
    const Case cases[] = {
        {"/srv/share", "nfs4", TDriveType::dtNetwork},
        {"/mnt/box", "fuse.sshfs", TDriveType::dtNetwork},
        {"/mnt/cd", "iso9660", TDriveType::dtCDROM},
        {"/tmp", "tmpfs", TDriveType::dtRAMDisk},
        {"/media/usb", "vfat", TDriveType::dtRemovable},
        {"/run/media/ann/STICK", "exfat", TDriveType::dtRemovable},
        {"/", "ext4", TDriveType::dtHardDisk},
    };
    // The third argument is the same throughout, so the differences come from the root and the
    // type alone.
    for (const Case& test : cases)
        EXPECT_EQ(MountDriveType(test.root, test.type, "none"), test.drive) << test.root;
}

TEST(UnescapedLabel, TurnsTheEscapesOfTheLabelNamesBackIntoBytes) {
    EXPECT_EQ(UnescapedLabel("My\\x20Pictures"), "My Pictures");
    EXPECT_EQ(UnescapedLabel("a\\x2fb"), "a/b");
    EXPECT_EQ(UnescapedLabel("caf\\xc3\\xa9"), "caf\xC3\xA9");
    // An escape needs two hex digits; with only one, the text stays as it is.
    EXPECT_EQ(UnescapedLabel("odd\\x2"), "odd\\x2");
    EXPECT_EQ(UnescapedLabel("plain"), "plain");
}

// A file system image made by the system's own tool; false when the tool is missing.
bool MakeImage(const std::string& command) {
    // Sending both output streams away keeps the tools' messages out of the test's log. Any status
    // other than 0 gives false, a tool's own failure included.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(VolumeLabel, IsReadFromTheFileSystemItself) {
    testing::TempDir dir;
    struct Case {
        const char* what;
        std::string make;
        std::string label;
    };
    const std::string image = dir.File("volume.img");
    // Both size notations ask for 4 MiB: mkfs.vfat counts in blocks of 1024 bytes. Without a label
    // the answer must be empty, even though mkfs.vfat stores the filler "NO NAME" in that place.
    const Case cases[] = {
        {"ext4 with a label", "mkfs.ext4 -q -F -L 'Artwork 2' " + image + " 4M", "Artwork 2"},
        {"ext2 without one", "mkfs.ext2 -q -F " + image + " 4M", ""},
        {"FAT with a label", "mkfs.vfat -C -n CARD " + image + " 4096", "CARD"},
        {"FAT without one", "mkfs.vfat -C " + image + " 4096", ""},
        {"no file system", "head -c 65536 /dev/zero > " + image, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The cases share one path, and mkfs.vfat -C refuses to create a file that exists.
        // Removing a file that is not there is no error.
        std::filesystem::remove(image);
        // Skipping returns from the test, so the cases after this one and the check below the loop
        // do not run either.
        if (!MakeImage(test.make))
            GTEST_SKIP() << "cannot make the image: " << test.make;
        EXPECT_EQ(VolumeLabel(image), test.label);
    }
    // A missing file gives the same empty label as a volume without one, so callers cannot tell
    // the two apart.
    EXPECT_EQ(VolumeLabel(dir.File("missing.img")), "");
}

} // namespace
} // namespace kestrane::platform::browse
