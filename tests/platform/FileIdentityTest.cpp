// A file that the optimizer rewrites stays the user's file: its owner, group, permission bits,
// extended attributes, access list, inode and other names, whoever runs the command and
// wherever the file lies. Run as root, the tests also act as an unprivileged user (uid 65534),
// alone or as a member of the file's group.

#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr uid_t Owner = 4242; // the picture's owner, in tests that give it one
constexpr gid_t OwnersGroup = 4242;
constexpr uid_t Colleague = 4444; // named in access lists

const Bytes Original = BitmapBuilder(13, 9)
                           .Pixels([](std::int64_t x, std::int64_t row) {
                               return static_cast<std::uint8_t>(250 - (x * row) % 7);
                           })
                           .Build();

// What the command makes of the picture, found in a directory of its own.
Bytes Optimized() {
    TempDir elsewhere;
    const std::string path = elsewhere.Write("picture.bmp", Original);
    testing::RecordingHost host;
    host.Run(path);
    return ReadFileBytes(path);
}

// Runs the command on `path`; "" when it completed, else what the user was told.
std::string Optimize(const std::string& path) {
    testing::RecordingHost host;
    try {
        host.Run(path);
    } catch (...) {
        return ReportText(std::current_exception());
    }
    const std::string completed = "Information box \"Optimaztion complete.\"";
    return !host.events.empty() && host.events.back() == completed ? "" : host.events.back();
}

// The same, as the unprivileged user in a process of its own, with `cache` as its cache
// directory. Returns what Optimize says, or why the child could not tell.
std::string OptimizeUnprivileged(const std::string& path, const std::string& cache,
                                 const std::vector<gid_t>& groups = {}) {
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const int status = testing::RunUnprivileged(
        [&] {
            close(report[0]);
            setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            const std::string said = Optimize(path);
            const ssize_t ignored = write(report[1], said.data(), said.size());
            (void)ignored;
            return 0;
        },
        groups);
    close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(got));
    close(report[0]);
    return status == 0 ? said : "could not run as the unprivileged user";
}

struct stat Status(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The access list as getfacl prints it, numbers for names.
std::string AccessList(const std::string& path) {
    const std::string command = "getfacl -n --absolute-names '" + path + "' 2>&1";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            text += buffer.data();
        pclose(pipe);
    }
    return text;
}

void SetAccessList(const std::string& path, const std::string& entries) {
    const std::string command = "setfacl -m '" + entries + "' '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string Attribute(const std::string& path, const char* name) {
    char value[64];
    const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

class FileIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to give files other owners";
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    }

    // A directory for the picture, with the given owner and bits.
    std::string Directory(const std::string& name, uid_t owner, gid_t group, mode_t mode) {
        const fs::path path = dir.Path() / name;
        fs::create_directory(path);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path.string();
    }

    std::string Picture(const std::string& directory, const std::string& name, uid_t owner,
                        gid_t group, mode_t mode) {
        const std::string path = directory + "/" + name;
        testing::WriteFileBytes(path, Original);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // A cache directory of the unprivileged user's own.
    std::string Cache() {
        return Directory("cache", testing::UnprivilegedUid, testing::UnprivilegedGid, 0700);
    }

    TempDir dir;
    const Bytes optimized = Optimized();
};

TEST_F(FileIdentity, ARenameGivesTheNewFileOwnerGroupBitsAttributesAndAccessList) {
    for (const mode_t mode : {0644u, 0600u, 0755u, 02640u, 04755u}) {
        const std::string art = Directory("art", 0, 0, 0755);
        const std::string path = Picture(art, "picture.bmp", Owner, OwnersGroup, mode);
        ASSERT_EQ(lsetxattr(path.c_str(), "user.origin", "scan 7", 6, 0), 0);
        SetAccessList(path, "u:" + std::to_string(Colleague) + ":rw");
        const struct stat before = Status(path);
        const std::string accessList = AccessList(path);

        EXPECT_EQ(Optimize(path), "") << std::oct << mode;

        const struct stat after = Status(path);
        EXPECT_EQ(ReadFileBytes(path), optimized);
        EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
        EXPECT_EQ(after.st_uid, Owner);
        EXPECT_EQ(after.st_gid, OwnersGroup);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << std::oct << mode;
        EXPECT_EQ(Attribute(path, "user.origin"), "scan 7");
        EXPECT_EQ(AccessList(path), accessList);
        EXPECT_EQ(testing::DirectoryNames(art), std::vector<std::string>{"picture.bmp"});
        fs::remove_all(art);
    }
}

TEST_F(FileIdentity, EveryNameOfAHardLinkedFileSeesTheNewBytes) {
    const std::string art = Directory("art", 0, 0, 0755);
    const std::string path = Picture(art, "picture.bmp", 0, 0, 0644);
    const std::string other = dir.File("elsewhere.bmp");
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    const struct stat before = Status(path);

    EXPECT_EQ(Optimize(path), "");

    EXPECT_EQ(ReadFileBytes(path), optimized);
    EXPECT_EQ(ReadFileBytes(other), optimized);
    EXPECT_EQ(Status(path).st_ino, before.st_ino);
    EXPECT_EQ(Status(other).st_nlink, 2u);
    EXPECT_EQ(testing::DirectoryNames(art), std::vector<std::string>{"picture.bmp"});
}

TEST_F(FileIdentity, AColleagueInTheFilesGroupWritesItInPlaceAndItStaysTheOwners) {
    const std::string art = Directory("art", Owner, OwnersGroup, 02775);
    const std::string shared = Picture(art, "shared.bmp", Owner, OwnersGroup, 0660);
    SetAccessList(shared, "u:" + std::to_string(Colleague) + ":r");
    // Set-id bits do not survive a write by someone who is not the owner; the system clears them.
    const std::string setId = Picture(art, "set-id.bmp", Owner, OwnersGroup, 06770);
    const std::string cache = Cache();
    for (const std::string& path : {shared, setId}) {
        const struct stat before = Status(path);
        const std::string accessList = AccessList(path);

        EXPECT_EQ(OptimizeUnprivileged(path, cache, {OwnersGroup}), "") << path;

        const struct stat after = Status(path);
        EXPECT_EQ(ReadFileBytes(path), optimized) << path;
        EXPECT_EQ(after.st_ino, before.st_ino) << path;
        EXPECT_EQ(after.st_uid, Owner) << path;
        EXPECT_EQ(after.st_gid, OwnersGroup) << path;
        EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777) << path;
        EXPECT_EQ(after.st_mode & 06000, 0u) << path;
        if (path == shared) {
            EXPECT_EQ(AccessList(path), accessList);
        }
    }
    EXPECT_EQ(testing::DirectoryNames(art), (std::vector<std::string>{"set-id.bmp", "shared.bmp"}));
}

TEST_F(FileIdentity, AWritableFileInADirectoryTheUserMayNotWriteIsWrittenInPlace) {
    const std::string cache = Cache();
    const struct {
        const char* what;
        uid_t directoryOwner;
        mode_t directoryMode;
        uid_t fileOwner;
        mode_t fileMode;
    } cases[] = {
        {"the user's file in a read-only directory", testing::UnprivilegedUid, 0555,
         testing::UnprivilegedUid, 0644},
        {"another user's writable file in a sticky directory", 0, 01777, Owner, 0666},
    };
    for (const auto& c : cases) {
        const std::string art = Directory("art", c.directoryOwner, 0, c.directoryMode);
        const std::string path = Picture(art, "picture.bmp", c.fileOwner, 0, c.fileMode);
        const struct stat before = Status(path);

        EXPECT_EQ(OptimizeUnprivileged(path, cache), "") << c.what;

        EXPECT_EQ(ReadFileBytes(path), optimized) << c.what;
        EXPECT_EQ(Status(path).st_ino, before.st_ino) << c.what;
        EXPECT_EQ(Status(path).st_uid, c.fileOwner) << c.what;
        EXPECT_EQ(testing::DirectoryNames(art), std::vector<std::string>{"picture.bmp"}) << c.what;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(cache, ignored))
            EXPECT_TRUE(entry.is_directory()) << c.what << ": " << entry.path() << " is left";
        chmod(art.c_str(), 0755);
        fs::remove_all(art);
    }
}

TEST_F(FileIdentity, NamesOfAnyLengthAreSavedBothWays) {
    const std::string art = Directory("art", 0, 0, 0755);
    const std::string name = std::string(251, 'n') + ".bmp";
    ASSERT_EQ(name.size(), 255u);
    const std::string path = Picture(art, name, 0, 0, 0644);
    EXPECT_EQ(Optimize(path), "") << "by rename";
    EXPECT_EQ(ReadFileBytes(path), optimized);

    testing::WriteFileBytes(path, Original);
    ASSERT_EQ(link(path.c_str(), dir.File("link.bmp").c_str()), 0);
    EXPECT_EQ(Optimize(path), "") << "in place";
    EXPECT_EQ(ReadFileBytes(path), optimized);
    EXPECT_EQ(testing::DirectoryNames(art), std::vector<std::string>{name});
}

TEST_F(FileIdentity, ASymbolicLinkStaysAndItsTargetIsRewritten) {
    const std::string art = Directory("art", 0, 0, 0755);
    const std::string target = Picture(art, "real.bmp", 0, 0, 0644);
    const std::string link = dir.File("link.bmp");
    fs::create_symlink("art/real.bmp", link);

    EXPECT_EQ(Optimize(link), "");

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "art/real.bmp");
    EXPECT_EQ(ReadFileBytes(target), optimized);
    EXPECT_EQ(testing::DirectoryNames(art), std::vector<std::string>{"real.bmp"});
}

TEST_F(FileIdentity, AWriteProtectedFileIsRefusedWhereverItLies) {
    const std::string cache = Cache();
    for (const mode_t directoryMode : {0755u, 0555u}) {
        const std::string art = Directory("art", testing::UnprivilegedUid, 0, directoryMode);
        const std::string path = Picture(art, "locked.bmp", testing::UnprivilegedUid, 0, 0444);
        EXPECT_EQ(OptimizeUnprivileged(path, cache), "Cannot create file " + path + ".");
        EXPECT_EQ(ReadFileBytes(path), Original);
        EXPECT_EQ(testing::DirectoryNames(art), std::vector<std::string>{"locked.bmp"});
        chmod(art.c_str(), 0755);
        fs::remove_all(art);
    }
}

// A file that the system keeps from being changed (immutable) or written but at its end
// (append-only) may not be written, even by root, whichever way the save would take: refused as
// such, and left as it was with nothing beside it.
TEST_F(FileIdentity, AFileTheSystemKeepsFromChangeIsRefusedAsOneThatMayNotBeWritten) {
    for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        for (const bool secondLink : {false, true}) {
            const std::string what =
                std::string(flag == FS_IMMUTABLE_FL ? "immutable" : "append-only") +
                (secondLink ? ", two links" : ", one link");
            const std::string art = Directory("art", 0, 0, 0755);
            const std::string path = Picture(art, "kept.bmp", 0, 0, 0644);
            if (secondLink) {
                ASSERT_EQ(link(path.c_str(), (art + "/second.bmp").c_str()), 0);
            }
            const int fd = open(path.c_str(), O_RDONLY);
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
                close(fd);
                GTEST_SKIP() << "the file system keeps no such flags";
            }
            flags |= flag;
            ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << what;
            EXPECT_EQ(Optimize(path), "Cannot create file " + path + ".") << what;
            EXPECT_EQ(ReadFileBytes(path), Original) << what;
            flags &= ~flag;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
            close(fd);
            EXPECT_EQ(testing::DirectoryNames(art),
                      secondLink ? (std::vector<std::string>{"kept.bmp", "second.bmp"})
                                 : std::vector<std::string>{"kept.bmp"})
                << what;
            fs::remove_all(art);
        }
    }
}

// A directory the user may write and search but not list cannot be flushed by that user; a file
// there with a second link is written in place all the same, its recovery copy made certain on
// the disk by flushing the whole file system first.
TEST_F(FileIdentity, AFileInADirectoryThatCannotBeListedIsWrittenInPlace) {
    const std::string cache = Directory("cache", testing::UnprivilegedUid, 0, 0700);
    const std::string drop = Directory("drop", testing::UnprivilegedUid, 0, 0300);
    const std::string path = Picture(drop, "picture.bmp", testing::UnprivilegedUid, 0, 0644);
    ASSERT_EQ(link(path.c_str(), (drop + "/second.bmp").c_str()), 0);
    const ino_t inode = Status(path).st_ino;
#if defined(KESTRANE_PORTABLE_POSIX)
    // Where the whole file system cannot be flushed either, the file is not written at all.
    EXPECT_EQ(OptimizeUnprivileged(path, cache), "Stream write error.");
    EXPECT_EQ(ReadFileBytes(path), Original);
#else
    EXPECT_EQ(OptimizeUnprivileged(path, cache), "");
    EXPECT_EQ(ReadFileBytes(path), Optimized());
#endif
    EXPECT_EQ(Status(path).st_ino, inode);
    EXPECT_EQ(Status(drop + "/second.bmp").st_ino, inode);
    chmod(drop.c_str(), 0755);
    EXPECT_EQ(testing::DirectoryNames(drop),
              (std::vector<std::string>{"picture.bmp", "second.bmp"}));
}

// The image object saved under a name other than the one it was loaded from.
TEST_F(FileIdentity, SavesUnderAnotherNameANewFileOrOverAnExistingOne) {
    const std::string source = Picture(dir.Path().string(), "source.bmp", 0, 0, 0600);
    const std::string existing = Picture(dir.Path().string(), "existing.bmp", Owner, 0, 0640);
    TBitmap bitmap;
    bitmap.LoadFromFile(source);

    const mode_t mask = umask(022);
    bitmap.SaveToFile(dir.File("new.bmp"));
    umask(mask);
    EXPECT_EQ(ReadFileBytes(dir.File("new.bmp")), Original);
    EXPECT_EQ(Status(dir.File("new.bmp")).st_mode & 07777, 0644u);

    bitmap.SaveToFile(existing);
    EXPECT_EQ(Status(existing).st_uid, Owner);
    EXPECT_EQ(Status(existing).st_mode & 07777, 0640u);

    fs::create_directory(dir.Path() / "folder");
    EXPECT_THROW(bitmap.SaveToFile(dir.File("folder")), EFCreateError);
    EXPECT_THROW(bitmap.SaveToFile(dir.File("nowhere/picture.bmp")), EFCreateError);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"existing.bmp", "folder", "new.bmp", "source.bmp"}));
}

} // namespace
} // namespace kestrane::platform
