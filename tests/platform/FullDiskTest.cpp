// A real full disk: a small tmpfs, filled almost to the brim, under the whole optimize command. The
// command must fail with "Stream write error" and leave the picture as it was, whether the save
// ran out of room or, for a large picture, the stream writing its changes beside it; with room
// again, the same command completes.
//
// Mounting needs a mount namespace of our own: the test forks, and the child makes one (directly
// as root, or inside a user namespace where the system allows that), so that nothing is mounted
// outside the child.

#include "platform/Exceptions.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/FailingInPlace.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::RecordingHost;
using testing::TempDir;
using testing::WriteFileBytes;
namespace fs = std::filesystem;

constexpr int CannotMount = 77;

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// In the child: a mount namespace of its own, with nothing it mounts seen outside.
bool PrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        if (!WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Writes until the file system takes no more; returns the file's length.
off_t FillUp(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<char> block(64 << 10, 'f');
    off_t length = 0;
    for (;;) {
        const ssize_t written = write(fd, block.data(), block.size());
        if (written <= 0)
            break;
        length += written;
    }
    close(fd);
    return length;
}

// The child's whole run. Everything that went wrong is written to `report`, one line each.
void RunOnFullDisk(const fs::path& mountPoint, std::ostream& report) {
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds)
            report << what << '\n';
    };
    const std::string picture = (mountPoint / "picture.bmp").string();
    const std::string filler = (mountPoint / "filler").string();

    // One picture small enough to be read into memory, one large enough to be mapped and to have
    // the stream keep its changes in a file beside it, and one large enough for threads that
    // write the new file through windows onto it, where a full disk is a signal, not an error.
    const std::int32_t shapes[][2] = {{400, 1200}, {1300, 1200}, {3000, 3000}};
    for (const auto& shape : shapes) {
        const Bytes before = BitmapBuilder(shape[0], shape[1])
                                 .Pixels([](std::int64_t x, std::int64_t row) {
                                     return static_cast<std::uint8_t>((x + row) % 3 * 70 + 9);
                                 })
                                 .Build();
        const std::string size = std::to_string(before.size()) + " bytes";
        WriteFileBytes(picture, before);
        const off_t filled = FillUp(filler);
        // Room for half of the new file.
        if (truncate(filler.c_str(), filled - static_cast<off_t>(before.size() / 2)) != 0) {
            report << "cannot make room in the filler\n";
            return;
        }

        RecordingHost host;
        std::string error;
        try {
            host.Run(picture);
        } catch (const EWriteError& failure) {
            error = failure.Message();
        } catch (const Exception& failure) {
            error = "another error: " + failure.Message();
        }
        expect(error == "Stream write error", size + ": the save gave \"" + error + "\"");
        expect(host.events == std::vector<std::string>{"hourglass", "arrow"},
               size + ": the command showed a box or left the busy cursor");
        expect(ReadFileBytes(picture) == before, size + ": the picture changed");
        expect(testing::DirectoryNames(mountPoint) ==
                   std::vector<std::string>{"filler", "picture.bmp"},
               size + ": something was left beside the picture");

        fs::remove(filler);
        RecordingHost again;
        again.Run(picture);
        expect(!again.events.empty() &&
                   again.events.back() == "Information box \"Optimaztion complete.\"",
               size + ": with room again the command did not complete");
        const Bytes after = ReadFileBytes(picture);
        expect(after.size() == before.size() && after != before,
               size + ": with room again the picture was not rewritten");
        expect(testing::DirectoryNames(mountPoint) == std::vector<std::string>{"picture.bmp"},
               size + ": something was left beside the rewritten picture");
    }
}

// A picture whose pixels are nearly all zeros and stored as a hole, with a second name (so that
// it is written in place): all but its headers, its table and a few pixels take no room on the
// disk until written.
std::string MakeSparsePicture(const fs::path& mountPoint, Bytes& picture) {
    picture = BitmapBuilder(1024, 1200)
                  .Pixels([](std::int64_t x, std::int64_t row) {
                      return static_cast<std::uint8_t>(row == 0 && x < 8 ? 200 : 0);
                  })
                  .Build();
    const std::string path = (mountPoint / "sparse.bmp").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Only the pages that hold anything but zeros are written.
    constexpr std::size_t Page = 4096;
    for (std::size_t at = 0; at < picture.size(); at += Page) {
        const std::size_t length = std::min(Page, picture.size() - at);
        if (std::any_of(picture.begin() + static_cast<std::ptrdiff_t>(at),
                        picture.begin() + static_cast<std::ptrdiff_t>(at + length),
                        [](std::uint8_t b) { return b != 0; }))
            (void)!pwrite(fd, picture.data() + at, length, static_cast<off_t>(at));
    }
    (void)!ftruncate(fd, static_cast<off_t>(picture.size()));
    close(fd);
    link(path.c_str(), (mountPoint / "linked.bmp").c_str());
    return path;
}

// Fills the disk, leaving `room` bytes.
bool LeaveRoom(const std::string& filler, off_t room) {
    const off_t filled = FillUp(filler);
    return filled > room && truncate(filler.c_str(), filled - room) == 0;
}

std::int64_t AllocatedBytes(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

// Writing into a hole takes room on the disk that writing over bytes does not. An in-place save
// of a sparse picture on a nearly full disk is refused before a byte changes; one that fails
// part way for another reason leaves a picture with all its room, which `cp COPY NAME` can
// rewrite however full the disk is meanwhile.
void RunSparse(const fs::path& mountPoint, const fs::path& cache, std::ostream& report) {
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds)
            report << what << '\n';
    };
    const std::string filler = (mountPoint / "filler").string();
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    Bytes picture;
    const std::string path = MakeSparsePicture(mountPoint, picture);
    if (AllocatedBytes(path) * 4 > static_cast<std::int64_t>(picture.size())) {
        report << "the file system made no hole in the picture\n";
        return;
    }
    // Room for the copy beside it, and a little more.
    if (!LeaveRoom(filler, static_cast<off_t>(picture.size() + (picture.size() / 4)))) {
        report << "cannot make room in the filler\n";
        return;
    }
    RecordingHost host;
    std::string error;
    try {
        host.Run(path);
    } catch (const Exception& failure) {
        error = failure.Message();
    }
    expect(error == "Stream write error", "on a full disk the save gave \"" + error + "\"");
    expect(ReadFileBytes(path) == picture, "on a full disk the picture changed");
    expect(testing::DirectoryNames(mountPoint) ==
               std::vector<std::string>{"filler", "linked.bmp", "sparse.bmp"},
           "on a full disk something was left beside the picture");
    expect(!fs::exists(cache / "kestrane" / "recovery" / "notes") ||
               fs::is_empty(cache / "kestrane" / "recovery" / "notes"),
           "on a full disk a note was left in the cache");
    fs::remove(filler);

    // With room, a save that fails part way; then the disk fills up before the user puts the
    // copy in place.
    testing::FailingInPlace failing;
    failing.picture = "sparse.bmp";
    RecordingHost cut;
    optimizer::CommandHost cutHost{cut.screen, cut.dialog, [] { return false; }, failing};
    std::string cutError;
    try {
        optimizer::OptimizeBitmapFile(path, cutHost);
    } catch (const Exception& failure) {
        cutError = failure.Message();
    }
    const std::string kept = "Stream write error, the new version of " + path + " is kept in ";
    if (cutError.rfind(kept, 0) != 0) {
        report << "the save cut off part way gave \"" << cutError << "\"\n";
        return;
    }
    const std::string copy = cutError.substr(kept.size());
    const Bytes optimized = ReadFileBytes(copy);
    FillUp(filler);
    const int copied = std::system(("cp '" + copy + "' '" + path + "' 2>/dev/null").c_str());
    expect(copied == 0, "cp COPY NAME failed on the full disk");
    expect(ReadFileBytes(path) == optimized &&
               ReadFileBytes((mountPoint / "linked.bmp").string()) == optimized,
           "cp COPY NAME did not put the new version under both names");
    testing::RestoreCacheHome();
}

// Runs `run` in a child with a tmpfs of its own, mounted with `options` at `mountPoint` (a
// directory beside nothing else of the test's); what `run` writes to its report is the test's
// failure.
void OnTmpfs(const fs::path& mountPoint, const char* options,
             const std::function<void(std::ostream&)>& run) {
    fs::create_directory(mountPoint);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        if (!PrivateMounts() || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options) != 0)
            _exit(CannotMount);
        std::ostringstream report;
        try {
            run(report);
        } catch (const std::exception& error) {
            report << "unexpected exception: " << error.what() << '\n';
        }
        umount2(mountPoint.c_str(), MNT_DETACH);
        const std::string text = report.str();
        (void)!write(pipeEnds[1], text.data(), text.size());
        _exit(text.empty() ? 0 : 1);
    }
    close(pipeEnds[1]);
    // Read to the end: a process left holding the report's pipe would hold this up too.
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end normally";
    if (WEXITSTATUS(status) == CannotMount)
        GTEST_SKIP() << "cannot mount a tmpfs here: neither root nor a user namespace may";
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(report, "");
}

TEST(FullDisk, AnInPlaceSaveOfASparsePictureReservesItsRoomFirst) {
    TempDir dir;
    fs::create_directory(dir.Path() / "cache");
    const fs::path mountPoint = dir.Path() / "small-disk";
    OnTmpfs(mountPoint, "size=8m,mode=0755",
            [&](std::ostream& report) { RunSparse(mountPoint, dir.Path() / "cache", report); });
}

TEST(FullDisk, ASaveThatRunsOutOfRoomLeavesThePictureAsItWas) {
    TempDir dir;
    const fs::path mountPoint = dir.Path() / "small-disk";
    OnTmpfs(mountPoint, "size=24m,mode=0755",
            [&](std::ostream& report) { RunOnFullDisk(mountPoint, report); });
}

// A large picture replaced on a file system in memory: its old pages are freed by a process of
// its own once the save is over. The room must still come back, and nothing else stay behind.
void RunReplacedInMemory(const fs::path& mountPoint, std::ostream& report) {
    const std::string picture = (mountPoint / "picture.bmp").string();
    // Some 40 MiB, which is freed off the save's path.
    const Bytes before = BitmapBuilder(6400, 6400)
                             .Pixels([](std::int64_t x, std::int64_t row) {
                                 return static_cast<std::uint8_t>((x + row) % 3 * 70 + 9);
                             })
                             .Build();
    WriteFileBytes(picture, before);
    struct statvfs start {};
    statvfs(mountPoint.c_str(), &start);

    RecordingHost host;
    host.Run(picture);
    if (host.events.empty() || host.events.back() != "Information box \"Optimaztion complete.\"")
        report << "the save did not complete\n";
    const Bytes after = ReadFileBytes(picture);
    if (after.size() != before.size() || after == before)
        report << "the picture was not rewritten\n";
    if (testing::DirectoryNames(mountPoint) != std::vector<std::string>{"picture.bmp"})
        report << "something was left beside the picture\n";
    // The new picture takes the room the old one took, once the old one is gone.
    struct statvfs now {};
    for (int wait = 0; wait < 200; ++wait) {
        statvfs(mountPoint.c_str(), &now);
        if (now.f_bavail >= start.f_bavail)
            return;
        usleep(100'000);
    }
    report << "the old picture's room did not come back: " << (start.f_bavail - now.f_bavail)
           << " blocks short\n";
}

TEST(FullDisk, ALargePictureReplacedInMemoryGivesItsOldRoomBack) {
    TempDir dir;
    // Room for several more of the picture: a fuller one is freed on the save's own way out.
    const fs::path mountPoint = dir.Path() / "ram-disk";
    OnTmpfs(mountPoint, "size=320m,mode=0755",
            [&](std::ostream& report) { RunReplacedInMemory(mountPoint, report); });
}

} // namespace
} // namespace kestrane::platform
