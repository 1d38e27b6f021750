/*
 * Checks that a file's content can be replaced as a whole, either by writing bytes to a new file
 * that takes the old one's place or by giving a name to an unnamed file that already holds them.
 * Each test sets up a picture in a temporary directory of its own, saves over it, and then
 * compares content, metadata or the directory's listing with what they should be. The listing
 * shows whether a save, finished or refused, left a stray file behind. Permission cases go through
 * a helper that saves as an ordinary user and turns the outcome into words, because file modes do
 * not stop root.
 */
#include "platform/FileReplace.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ReadFileBytes;
using testing::TempDir;
namespace fs = std::filesystem;

// Longer than the new content on purpose: writing the 3 new bytes over these 9 without cutting the
// file would leave "new bytes", which the comparisons would catch.
const Bytes OldContent{'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
const Bytes NewContent{'n', 'e', 'w'};

void Replace(const std::string& path, const Bytes& bytes) {
    ReplaceFileContents(path, bytes.data(), bytes.size());
}

// Follows symbolic links, as stat does. A failure is recorded but does not stop the test: the
// caller then gets an all-zero status.
struct stat Status(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

TEST(FileReplace, ReplacesTheContentKeepingModeAndOwnerAndLeavesNothingBehind) {
    TempDir dir;
    for (const mode_t mode : {0644u, 0600u, 0755u, 02640u}) {
        const std::string path = dir.Write("picture.bmp", OldContent);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const bool root = geteuid() == 0;
        if (root) {
            // Only root can give a file away, so other users compare their own ids below. Linux
            // keeps the set-group-ID bit on chown where the group may not execute, so 02640
            // survives this step.
            ASSERT_EQ(chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid), 0);
        }
        // Taken after chmod and chown, so that it holds the very owner and group the save has to
        // carry over.
        const struct stat before = Status(path);

        Replace(path, NewContent);

        EXPECT_EQ(ReadFileBytes(path), NewContent);
        const struct stat after = Status(path);
        // The mask drops the file type and keeps the set-ID and sticky bits: 0102640 & 07777 gives
        // 02640, where 0777 would hide a lost set-group-ID bit.
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_NE(after.st_ino, before.st_ino) << "a new file takes the old one's place";
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
    }
}

TEST(FileReplace, CreatesAFileThatDoesNotExistYet) {
    TempDir dir;
    const std::string path = dir.File("new.bmp");
    // The umask belongs to the whole process, so it is fixed for this one call and put back before
    // the checks. With 022, a file asked for with 0666 comes out as 0644, whatever the tester's
    // own setting.
    const mode_t mask = umask(022);
    Replace(path, NewContent);
    umask(mask);
    EXPECT_EQ(ReadFileBytes(path), NewContent);
    EXPECT_EQ(Status(path).st_mode & 07777, 0644u);
}

TEST(FileReplace, FollowsASymbolicLinkAndReplacesItsTarget) {
    TempDir dir;
    fs::create_directory(dir.Path() / "art");
    const std::string target = dir.Write("art/real.bmp", OldContent);
    const std::string link = dir.File("link.bmp");
    // The link's text is relative, so it has to be resolved from the link's directory and not from
    // the working directory.
    fs::create_symlink("art/real.bmp", link);

    Replace(link, NewContent);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "art/real.bmp");
    EXPECT_EQ(ReadFileBytes(target), NewContent);
    // Both directories are listed, since a leftover could lie beside the target or beside the
    // link.
    EXPECT_EQ(testing::DirectoryNames(dir.Path() / "art"), std::vector<std::string>{"real.bmp"});
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), (std::vector<std::string>{"art", "link.bmp"}));
}

// An unnamed file in `directory` holding `bytes`, as a stream leaves a large content.
std::shared_ptr<UnnamedFile> Unnamed(const std::string& directory, const Bytes& bytes) {
    std::shared_ptr<UnnamedFile> file = UnnamedFile::Create(directory);
    // A short write gives null just as a failed creation does, so callers have one thing to test.
    if (file &&
        pwrite(file->Fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return nullptr;
    return file;
}

TEST(FileReplace, PlacesAnUnnamedFileKeepingModeAndOwnerButOnlyOnce) {
    TempDir dir;
    for (const mode_t mode : {0644u, 0600u, 02640u}) {
        const std::string path = dir.Write("picture.bmp", OldContent);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid), 0);
        }
        const struct stat before = Status(path);
        // Made in the picture's own directory, because a file can only be given a name on the file
        // system it lies on.
        const std::shared_ptr<UnnamedFile> file = Unnamed(dir.Path().string(), NewContent);
        ASSERT_TRUE(file) << "no unnamed file can be made in " << dir.Path();

        ASSERT_TRUE(PlaceUnnamedFile(path, *file));

        EXPECT_EQ(ReadFileBytes(path), NewContent);
        const struct stat after = Status(path);
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // The descriptor still leads to the same inode after the naming, so equal numbers show
        // that no copy was made.
        struct stat unnamed {};
        ASSERT_EQ(fstat(file->Fd(), &unnamed), 0);
        EXPECT_EQ(after.st_ino, unnamed.st_ino) << "the unnamed file itself takes the place";
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});

        // Named once, it is the picture: a second save has to write its bytes instead.
        const std::string other = dir.File("other.bmp");
        EXPECT_FALSE(PlaceUnnamedFile(other, *file));
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
    }
}

TEST(FileReplace, LeavesAnUnnamedFileOnAnotherFileSystemToTheCaller) {
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", OldContent);
    const std::shared_ptr<UnnamedFile> file = Unnamed("/dev/shm", NewContent);
    struct stat shm {};
    // The order matters: stat has to fill shm before its device is read. With equal device numbers
    // the file could be placed after all, and the test would show nothing.
    if (!file || stat("/dev/shm", &shm) != 0 || shm.st_dev == Status(dir.Path()).st_dev)
        GTEST_SKIP() << "no second file system for an unnamed file at /dev/shm";

    // The answer is false and not an exception, and the old picture is still whole, so the caller
    // can go on to write the bytes instead.
    EXPECT_FALSE(PlaceUnnamedFile(path, *file));
    EXPECT_EQ(ReadFileBytes(path), OldContent);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
}

// As an unprivileged user, in a directory that user owns: returns what the save threw. It writes
// the bytes, or names an unnamed file made in the directory.
std::string ReplaceUnprivileged(const std::string& path, mode_t fileMode, mode_t directoryMode,
                                bool naming = false) {
    const std::string directory = fs::path(path).parent_path().string();
    chmod(path.c_str(), fileMode);
    if (geteuid() == 0) {
        chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chown(directory.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        // The other user needs search permission on the directory above as well, or the path could
        // not be reached at all.
        chmod(fs::path(directory).parent_path().c_str(), 0755);
    }
    chmod(directory.c_str(), directoryMode);
    // The outcome comes back as a plain int, so each ending has its own number, which the switch
    // below puts into words.
    const int result = testing::RunUnprivileged([&] {
        try {
            if (naming) {
                const std::shared_ptr<UnnamedFile> file = Unnamed(directory, NewContent);
                if (!file)
                    return 5;
                return PlaceUnnamedFile(path, *file) ? 0 : 4;
            }
            Replace(path, NewContent);
            return 0;
        } catch (const EFCreateError& error) {
            // The sum is formed first, then compared, then the result chosen: the message must
            // match in full, with the path as the caller gave it.
            return error.Message() == "Cannot create file " + path ? 1 : 3;
        } catch (const Exception&) {
            return 2;
        }
    });
    // Without write permission on the directory, an ordinary user could not delete the files in it
    // afterwards.
    chmod(directory.c_str(), 0755);
    switch (result) {
    case 0:
        return "replaced";
    case 1:
        return "EFCreateError";
    case 2:
        return "another error";
    case 3:
        return "EFCreateError with the wrong message";
    case 4:
        return "the unnamed file was not placed";
    case 5:
        return "no unnamed file could be made";
    default:
        return "could not run as an unprivileged user";
    }
}

TEST(FileReplace, AUserPlacesAnUnnamedFileInTheirOwnDirectory) {
    TempDir dir;
    fs::create_directory(dir.Path() / "work");
    const std::string path = dir.Write("work/picture.bmp", OldContent);
    EXPECT_EQ(ReplaceUnprivileged(path, 0644, 0755, true), "replaced");
    EXPECT_EQ(ReadFileBytes(path), NewContent);
    EXPECT_EQ(testing::DirectoryNames(dir.Path() / "work"),
              std::vector<std::string>{"picture.bmp"});
}

TEST(FileReplace, RefusesAWriteProtectedFileEvenInAWritableDirectory) {
    TempDir dir;
    fs::create_directory(dir.Path() / "work");
    const std::string path = dir.Write("work/locked.bmp", OldContent);
    // Renaming over a file needs write permission on the directory only, so the system itself
    // would allow this with 0755. The refusal has to come from looking at the file's own mode,
    // here 0444.
    EXPECT_EQ(ReplaceUnprivileged(path, 0444, 0755), "EFCreateError");
    // The same rule holds for naming: it must throw, not return false, which the helper would
    // report as "the unnamed file was not placed".
    EXPECT_EQ(ReplaceUnprivileged(path, 0444, 0755, true), "EFCreateError");
    EXPECT_EQ(ReadFileBytes(path), OldContent);
    EXPECT_EQ(testing::DirectoryNames(dir.Path() / "work"), std::vector<std::string>{"locked.bmp"});
}

TEST(FileReplace, RefusesWhenNoNewFileCanBeMadeBesideTheOldOne) {
    TempDir dir;
    fs::create_directory(dir.Path() / "work");
    const std::string path = dir.Write("work/picture.bmp", OldContent);
    // The reverse case: the file may be written, but the directory takes no new entry. The save
    // must refuse and not fall back to writing over the old bytes.
    EXPECT_EQ(ReplaceUnprivileged(path, 0644, 0555), "EFCreateError");
    EXPECT_EQ(ReadFileBytes(path), OldContent);
    EXPECT_EQ(testing::DirectoryNames(dir.Path() / "work"),
              std::vector<std::string>{"picture.bmp"});
}

TEST(FileReplace, RefusesADirectoryAndAMissingDirectory) {
    TempDir dir;
    fs::create_directory(dir.Path() / "folder");
    // A name taken by a directory and a parent that does not exist both give the error type that a
    // permission refusal gives.
    EXPECT_THROW(Replace(dir.File("folder"), NewContent), EFCreateError);
    EXPECT_THROW(Replace(dir.File("nowhere/picture.bmp"), NewContent), EFCreateError);
}

} // namespace
} // namespace kestrane::platform
