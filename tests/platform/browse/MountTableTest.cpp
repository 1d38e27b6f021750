// How the drive list reads Linux's mount table.

#include "platform/browse/MountTable.h"

#include <gtest/gtest.h>

namespace kestrane::platform::browse {
namespace {

TEST(IsPseudoMount, LeavesOutTheKernelsViewsAndTheRunTimeAreas) {
    struct Case {
        const char* root;
        const char* type;
        bool pseudo;
    };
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
    const Case cases[] = {
        {"/srv/share", "nfs4", TDriveType::dtNetwork},
        {"/mnt/box", "fuse.sshfs", TDriveType::dtNetwork},
        {"/mnt/cd", "iso9660", TDriveType::dtCDROM},
        {"/tmp", "tmpfs", TDriveType::dtRAMDisk},
        {"/media/usb", "vfat", TDriveType::dtRemovable},
        {"/run/media/ann/STICK", "exfat", TDriveType::dtRemovable},
        {"/", "ext4", TDriveType::dtHardDisk},
    };
    for (const Case& test : cases)
        EXPECT_EQ(MountDriveType(test.root, test.type, "none"), test.drive) << test.root;
}

TEST(UnescapedLabel, TurnsTheEscapesOfTheLabelNamesBackIntoBytes) {
    EXPECT_EQ(UnescapedLabel("My\\x20Pictures"), "My Pictures");
    EXPECT_EQ(UnescapedLabel("a\\x2fb"), "a/b");
    EXPECT_EQ(UnescapedLabel("caf\\xc3\\xa9"), "caf\xC3\xA9");
    EXPECT_EQ(UnescapedLabel("odd\\x2"), "odd\\x2");
    EXPECT_EQ(UnescapedLabel("plain"), "plain");
}

} // namespace
} // namespace kestrane::platform::browse
