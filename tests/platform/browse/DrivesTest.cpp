// The drive list's model: which drive holds a directory, and what the selector shows.

#include "platform/browse/Drives.h"

#include "platform/browse/FileName.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrane::platform::browse {
namespace {

// A path written with "/" in this system's own form.
std::string Native(std::string path) {
    // Where the native separator already is "/", this changes nothing, so the same tables serve
    // both systems.
    std::replace(path.begin(), path.end(), '/', NativeSeparator);
    return path;
}

// The root doubles as the directory, which is also what the ReadDrives test expects of real
// drives.
TDrive Drive(const char* root, const char* name, TDriveType type) {
    return {Native(root), name, type, Native(root)};
}

TEST(DriveOf, IsTheDriveWithTheLongestRootThatLeadsToTheDirectory) {
    // The expected numbers below are positions in this list, so a new drive belongs at its end.
    const std::vector<TDrive> drives = {
        Drive("/", "", TDriveType::dtHardDisk),
        Drive("/media/usb", "STICK", TDriveType::dtRemovable),
        Drive("/media/usb2", "", TDriveType::dtRemovable),
        Drive("/media/usb/inner", "", TDriveType::dtRAMDisk),
    };
    struct Case {
        const char* directory;
        int drive;
    };
    // /media/usb/inner/deep lies under drives 0, 1 and 3, and 3 wins by its longer root.
    // /media/usb2 begins with the text of drive 1's root, but no separator follows it there, so
    // the answer is 2.
    const Case cases[] = {
        {"/", 0},
        {"/home/ann", 0},
        {"/media/usb", 1},
        {"/media/usb/art", 1},
        {"/media/usb2", 2},
        {"/media/usb22", 0}, // a name that begins like a root is not inside it
        {"/media/usb/inner/deep", 3},
    };
    for (const Case& test : cases)
        EXPECT_EQ(DriveOf(drives, Native(test.directory)), test.drive) << test.directory;
    // With no drives the answer is still 0, which is no valid position; callers must check for an
    // empty list before indexing.
    EXPECT_EQ(DriveOf({}, Native("/anything")), 0);
}

TEST(DriveOf, IgnoresLetterCaseOnWindowsOnly) {
    const std::vector<TDrive> drives = {Drive("/", "", TDriveType::dtHardDisk),
                                        Drive("/Media", "", TDriveType::dtRemovable)};
    // With case ignored, /Media holds the directory and gives 1; otherwise only "/" does, giving
    // 0.
    EXPECT_EQ(DriveOf(drives, Native("/media/art")), NativeSeparator == '\\' ? 1 : 0);
}

TEST(DriveCaption, IsTheRootAndTheNameInBracketsShownAsText) {
    EXPECT_EQ(DriveCaption({"/", "", TDriveType::dtHardDisk, "/"}), "/");
    EXPECT_EQ(DriveCaption({"/media/usb", "STICK", TDriveType::dtRemovable, "/media/usb"}),
              "/media/usb  [STICK]");
    // The lone byte E9 is not UTF-8 and appears as the four characters \xE9, while the valid pair
    // C3 A0 passes unchanged.
    EXPECT_EQ(DriveCaption({"/mnt/caf\xE9", "d\xE9j\xC3\xA0", TDriveType::dtHardDisk, "/"}),
              "/mnt/caf\\xE9  [d\\xE9j\xC3\xA0]");
}

TEST(ReadDrives, HasTheRootOfTheFileSystemAndIsSortedByRoot) {
    const std::vector<TDrive> drives = ReadDrives();
    ASSERT_FALSE(drives.empty());
    // The comparison is strict, so two drives with the same root fail it too.
    for (std::size_t i = 0; i + 1 < drives.size(); ++i)
        EXPECT_LT(drives[i].root, drives[i + 1].root);
    for (const TDrive& drive : drives)
        EXPECT_EQ(drive.directory, drive.root);
#if !defined(_WIN32)
    EXPECT_EQ(drives.front().root, "/");
#endif
}

} // namespace
} // namespace kestrane::platform::browse
