// An in-place save cut off part way, by a disk that fails under its writes, leaves the picture
// holding some of each version and a whole copy of the new one. The next run finds that copy
// whichever name of the file it is given, and even when the file system comes back under another
// device number or with other inode numbers: it refuses with the copy's name, and after the user
// has put the copy in place (`cp COPY NAME`) or removed it, the run after that completes and
// leaves nothing behind.
//
// Mounting needs a mount namespace of our own: those cases fork, and the child makes one, mounts,
// and writes what went wrong, one line each.

#include "platform/Exceptions.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/FailingInPlace.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr int CannotMount = 77;

const Bytes& Picture() {
    static const Bytes picture = BitmapBuilder(40, 30)
                                     .Pixels([](std::int64_t x, std::int64_t row) {
                                         return static_cast<std::uint8_t>(250 - (x + row) % 5);
                                     })
                                     .Build();
    return picture;
}

// What the command tells the user of `name`: its box, or the error that escaped it.
std::string Run(const std::string& name, FileSystem& system = SystemFileSystem()) {
    testing::RecordingHost recording;
    optimizer::CommandHost host{recording.screen, recording.dialog, [] { return false; }, system};
    try {
        optimizer::OptimizeBitmapFile(name, host);
    } catch (...) {
        return ReportText(std::current_exception());
    }
    return recording.events.empty() ? "" : recording.events.back();
}

// The names left under `directory`, its subdirectories' files included.
std::vector<std::string> FilesUnder(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code none;
    for (const auto& entry : fs::recursive_directory_iterator(directory, none))
        if (!entry.is_directory())
            names.push_back(fs::relative(entry.path(), directory).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Scene {
    std::string savedThrough;          // the name the interrupted save was given
    std::string nextName;              // the name the next runs are given
    fs::path cache;                    // XDG_CACHE_HOME
    std::vector<fs::path> directories; // where nothing may be left at the end
    bool noFileBeside = false;
    bool noModeForNewFile = false;
    // Between the interrupted save and the next run: the disk taken away and given back.
    std::function<bool(std::ostream&)> remount;
};

const char* const Complete = "Information box \"Optimaztion complete.\"";

// The whole story, for one way the user settles it: with the copy put in place, or removed.
void Interrupt(const Scene& scene, bool putCopyInPlace, std::ostream& report) {
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds)
            report << (putCopyInPlace ? "cp COPY NAME: " : "rm COPY: ") << what << '\n';
    };
    testing::WriteFileBytes(scene.savedThrough, Picture());
    setenv("XDG_CACHE_HOME", scene.cache.c_str(), 1);

    testing::FailingInPlace failing;
    failing.noFileBeside = scene.noFileBeside;
    failing.noModeForNewFile = scene.noModeForNewFile;
    failing.picture = fs::path(scene.savedThrough).filename().string();
    const std::string failure = Run(scene.savedThrough, failing);
    const std::string kept =
        "Stream write error, the new version of " + scene.savedThrough + " is kept in ";
    if (failure.rfind(kept, 0) != 0 || failure.back() != '.') {
        report << "the interrupted save said: " << failure << '\n';
        return;
    }
    const std::string copy = failure.substr(kept.size(), failure.size() - kept.size() - 1);
    const Bytes mixed = ReadFileBytes(scene.nextName);
    const Bytes optimized = ReadFileBytes(copy);
    expect(mixed != Picture() && mixed != optimized, "the picture was not left mixed");

    if (scene.remount && !scene.remount(report))
        return;
    const std::string refusal = "Cannot optimize file " + scene.nextName +
                                ", an interrupted save left a recovery copy in " + copy + ".";
    expect(Run(scene.nextName) == refusal, "the next run said: " + Run(scene.nextName));
    expect(ReadFileBytes(scene.nextName) == mixed, "the next run changed the mixed picture");
    expect(fs::exists(copy), "the next run removed the copy");

    // As the user is told: `cp COPY NAME` puts the new version in place, removing COPY keeps the
    // file as it is, to be optimized again.
    if (putCopyInPlace)
        testing::WriteFileBytes(scene.nextName, optimized);
    else
        fs::remove(copy);
    const std::string settled = Run(scene.nextName);
    expect(settled == Complete, "once settled the next run said: " + settled);
    const Bytes after = ReadFileBytes(scene.nextName);
    expect(putCopyInPlace ? after == optimized : after != mixed,
           "once settled the picture was not the optimized one");
    std::vector<std::string> left;
    for (const fs::path& directory : scene.directories)
        for (const std::string& name : FilesUnder(directory))
            if (fs::path(name).filename() != fs::path(scene.nextName).filename())
                left.push_back((directory / name).string());
    expect(left.empty(), "left behind: " + (left.empty() ? "" : left.front()));
}

// In the child: a mount namespace of its own.
bool PrivateMounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool Shell(const std::string& command, std::ostream& report) {
    if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0)
        return true;
    report << "failed: " << command << '\n';
    return false;
}

// Runs `body` in a forked child with mounts of its own; its report, or nothing when it could not
// mount (then the test is skipped with `why`).
std::optional<std::string> InChild(const std::function<int(std::ostream&)>& body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::ostringstream report;
        int result = CannotMount;
        try {
            if (PrivateMounts())
                result = body(report);
        } catch (const std::exception& error) {
            report << "unexpected exception: " << error.what() << '\n';
            result = 1;
        }
        const std::string text = report.str();
        (void)!write(pipeEnds[1], text.data(), text.size());
        _exit(result == 0 && !text.empty() ? 1 : result);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CannotMount)
        return std::nullopt;
    if (!WIFEXITED(status))
        text += "the child did not end normally\n";
    return text;
}

class InterruptedSave : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { testing::RestoreCacheHome(); }
    const char* Settled() const { return GetParam() ? "copy put in place" : "copy removed"; }
};

// The file has two names in two directories; the save through one was cut off. Its copy lies
// beside that name, or in the cache where no file could be made beside it.
TEST_P(InterruptedSave, IsFoundThroughTheFilesOtherName) {
    for (const bool inCache : {false, true}) {
        TempDir dir;
        fs::create_directories(dir.Path() / "art");
        fs::create_directories(dir.Path() / "build");
        fs::create_directories(dir.Path() / "cache");
        Scene scene;
        scene.savedThrough = (dir.Path() / "art" / "logo.bmp").string();
        scene.nextName = (dir.Path() / "build" / "logo.bmp").string();
        scene.cache = dir.Path() / "cache";
        scene.directories = {dir.Path() / "art", dir.Path() / "build", scene.cache};
        scene.noFileBeside = inCache;
        testing::WriteFileBytes(scene.savedThrough, Picture());
        ASSERT_EQ(link(scene.savedThrough.c_str(), scene.nextName.c_str()), 0);
        std::ostringstream report;
        Interrupt(scene, GetParam(), report);
        EXPECT_EQ(report.str(), "")
            << (inCache ? "copy in the cache, " : "copy beside, ") << Settled();
    }
}

// A loop device detached and attached again gets another number, as a disk plugged in again
// does; the file keeps its inode. The copy lies in the cache, named by the old device number.
TEST_P(InterruptedSave, IsFoundWhenTheDiskComesBackUnderAnotherDeviceNumber) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to attach loop devices";
    TempDir dir;
    const fs::path image = dir.Path() / "disk.img";
    const fs::path mountPoint = dir.Path() / "disk";
    fs::create_directories(mountPoint);
    fs::create_directories(dir.Path() / "cache");
    const std::optional<std::string> report = InChild([&](std::ostream& out) {
        // Attached by hand, not by mount's own option, so that a device stays attached after
        // its unmounting (mount's would be detached whenever the system gets round to it) and
        // the disk, attached again, must get another number.
        const auto attachAndMount = [&](std::ostream& problems) {
            return Shell("mount \"$(losetup --show -f '" + image.string() + "')\" '" +
                             mountPoint.string() + "'",
                         problems);
        };
        if (!Shell("truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                       "'",
                   out) ||
            !attachAndMount(out))
            return CannotMount;
        Scene scene;
        scene.savedThrough = scene.nextName = (mountPoint / "logo.bmp").string();
        scene.cache = dir.Path() / "cache";
        scene.directories = {mountPoint, scene.cache};
        scene.noFileBeside = true;
        scene.remount = [&](std::ostream& problems) {
            struct stat before {};
            struct stat after {};
            stat(scene.nextName.c_str(), &before);
            if (!Shell("umount '" + mountPoint.string() + "'", problems) ||
                !attachAndMount(problems) || stat(scene.nextName.c_str(), &after) != 0)
                return false;
            if (after.st_dev == before.st_dev) {
                problems << "the disk came back with the same device number\n";
                return false;
            }
            if (after.st_ino != before.st_ino) {
                problems << "the file came back with another inode\n";
                return false;
            }
            return true;
        };
        Interrupt(scene, GetParam(), out);
        umount2(mountPoint.c_str(), MNT_DETACH);
        Shell("losetup -j '" + image.string() + "' -O NAME -n | xargs -r losetup -d", out);
        return 0;
    });
    if (!report)
        GTEST_SKIP() << "cannot mount a loop device here";
    EXPECT_EQ(*report, "") << Settled();
}

// exFAT numbers its files anew at every mount, in the order they are met; the copy beside the
// picture is named by the number the picture had before.
TEST_P(InterruptedSave, IsFoundOnExfatWhereInodesChangeAcrossMounts) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
        std::system("command -v mount.exfat-fuse mkfs.exfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, /dev/fuse, exfat-fuse and exfatprogs";
    TempDir dir;
    const fs::path image = dir.Path() / "stick.img";
    const fs::path mountPoint = dir.Path() / "stick";
    fs::create_directories(mountPoint);
    fs::create_directories(dir.Path() / "cache");
    const std::optional<std::string> report = InChild([&](std::ostream& out) {
        const std::string mount = "mount.exfat-fuse \"$(losetup -f --show '" + image.string() +
                                  "')\" '" + mountPoint.string() + "'";
        const std::string unmount = "umount '" + mountPoint.string() + "' && losetup -j '" +
                                    image.string() + "' -O NAME -n | xargs -r losetup -d";
        if (!Shell("truncate -s 8M '" + image.string() + "' && mkfs.exfat '" + image.string() +
                       "' && " + mount,
                   out))
            return CannotMount;
        Scene scene;
        scene.savedThrough = scene.nextName = (mountPoint / "logo.bmp").string();
        testing::WriteFileBytes(scene.savedThrough, Picture());
        const std::string other = (mountPoint / "b.txt").string();
        testing::WriteFileBytes(other, {'b'});
        scene.cache = dir.Path() / "cache";
        scene.directories = {mountPoint, scene.cache};
        scene.noModeForNewFile = true;
        scene.remount = [&](std::ostream& problems) {
            struct stat before {};
            stat(scene.nextName.c_str(), &before);
            if (!Shell(unmount + " && " + mount, problems))
                return false;
            // Met first at this mount, the other file takes the lowest number.
            struct stat first {};
            stat(other.c_str(), &first);
            fs::remove(other);
            struct stat after {};
            stat(scene.nextName.c_str(), &after);
            if (after.st_ino == before.st_ino) {
                problems << "the picture kept its inode number across mounts\n";
                return false;
            }
            return true;
        };
        Interrupt(scene, GetParam(), out);
        Shell(unmount, out);
        return 0;
    });
    if (!report)
        GTEST_SKIP() << "cannot mount exFAT here";
    EXPECT_EQ(*report, "") << Settled();
}

// While the stick is out, its mount point is an empty directory where the copy beside the
// picture was. A run on some other picture meanwhile must not take the copy for one the user
// removed and forget the note: back in, under new inode numbers, only the note finds it.
TEST_P(InterruptedSave, IsFoundAfterARunOnAnotherPictureWhileTheStickWasOut) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
        std::system("command -v mount.exfat-fuse mkfs.exfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, /dev/fuse, exfat-fuse and exfatprogs";
    TempDir dir;
    const fs::path image = dir.Path() / "stick.img";
    const fs::path mountPoint = dir.Path() / "stick";
    const fs::path elsewhere = dir.Path() / "home" / "other.bmp";
    fs::create_directories(mountPoint);
    fs::create_directories(elsewhere.parent_path());
    fs::create_directories(dir.Path() / "cache");
    const std::optional<std::string> report = InChild([&](std::ostream& out) {
        const std::string mount = "mount.exfat-fuse \"$(losetup -f --show '" + image.string() +
                                  "')\" '" + mountPoint.string() + "'";
        const std::string unmount = "umount '" + mountPoint.string() + "' && losetup -j '" +
                                    image.string() + "' -O NAME -n | xargs -r losetup -d";
        if (!Shell("truncate -s 8M '" + image.string() + "' && mkfs.exfat '" + image.string() +
                       "' && " + mount,
                   out))
            return CannotMount;
        Scene scene;
        scene.savedThrough = scene.nextName = (mountPoint / "logo.bmp").string();
        testing::WriteFileBytes(scene.savedThrough, Picture());
        const std::string other = (mountPoint / "b.txt").string();
        testing::WriteFileBytes(other, {'b'});
        scene.cache = dir.Path() / "cache";
        scene.directories = {mountPoint, scene.cache};
        scene.noModeForNewFile = true;
        scene.remount = [&](std::ostream& problems) {
            if (!Shell(unmount, problems))
                return false;
            testing::WriteFileBytes(elsewhere.string(), Picture());
            const std::string meanwhile = platform::Run(elsewhere.string());
            if (meanwhile != Complete)
                problems << "the run on another picture said: " << meanwhile << '\n';
            if (!Shell(mount, problems))
                return false;
            // Met first at this mount, the other file takes the lowest number.
            struct stat first {};
            stat(other.c_str(), &first);
            fs::remove(other);
            return true;
        };
        Interrupt(scene, GetParam(), out);
        Shell(unmount, out);
        return 0;
    });
    if (!report)
        GTEST_SKIP() << "cannot mount exFAT here";
    EXPECT_EQ(*report, "") << Settled();
}

// A note in the cache is what leads a run through the file's other name to an interrupted save.
// Where the user has a cache but no note can be written there, an in-place save would leave a
// copy that only one name finds: it is not begun, and nothing is changed or left.
TEST(InPlaceSave, IsNotBegunWhereNoNoteCanBeWritten) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& cache)> spoil;
    };
    const Case cases[] = {
        {"a recovery directory that others may write", false,
         [](const fs::path& cache) {
             fs::create_directories(cache / "kestrane" / "recovery");
             chmod((cache / "kestrane" / "recovery").c_str(), 0770);
         }},
        {"a recovery directory of another user's", true,
         [](const fs::path& cache) {
             fs::create_directories(cache / "kestrane" / "recovery");
             chmod((cache / "kestrane" / "recovery").c_str(), 0700);
             chown((cache / "kestrane").c_str(), 1234, 1234);
             chown((cache / "kestrane" / "recovery").c_str(), 1234, 1234);
         }},
        // Its owner could trade the user's recovery directory for one of their own at any time.
        {"a program directory in the cache that others may write", false,
         [](const fs::path& cache) {
             fs::create_directories(cache / "kestrane");
             chmod((cache / "kestrane").c_str(), 0777);
         }},
        {"a program directory in the cache of another user's", true,
         [](const fs::path& cache) {
             fs::create_directories(cache / "kestrane");
             chown((cache / "kestrane").c_str(), 1234, 1234);
         }},
        {"a cache that another user owns", true,
         [](const fs::path& cache) {
             fs::create_directories(cache);
             chown(cache.c_str(), 1234, 1234);
         }},
        {"a cache that is a file", false,
         [](const fs::path& cache) { testing::WriteFileBytes(cache.string(), {'x'}); }},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0)
            continue;
        TempDir dir;
        fs::create_directories(dir.Path() / "art");
        fs::create_directories(dir.Path() / "build");
        const fs::path cache = dir.Path() / "cache";
        c.spoil(cache);
        const std::string saved = (dir.Path() / "art" / "logo.bmp").string();
        const std::string other = (dir.Path() / "build" / "logo.bmp").string();
        testing::WriteFileBytes(saved, Picture());
        ASSERT_EQ(link(saved.c_str(), other.c_str()), 0);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        EXPECT_EQ(platform::Run(saved), "Stream write error.") << c.what;
        testing::RestoreCacheHome();
        EXPECT_EQ(ReadFileBytes(other), Picture()) << c.what;
        EXPECT_EQ(FilesUnder(dir.Path() / "art"), std::vector<std::string>{"logo.bmp"}) << c.what;
        EXPECT_EQ(FilesUnder(dir.Path() / "build"), std::vector<std::string>{"logo.bmp"}) << c.what;
    }
}

// Notes that cannot be read, or in a directory that others may write, can be neither trusted
// nor passed over: the one left by a save through the file's other name may be among them. The
// next run refuses rather than report completion over a picture that may be mixed, and changes
// nothing.
TEST(InterruptedSaveNotes, ThatCannotBeReadOrTrustedAreNotPassedOver) {
    const struct {
        const char* what;
        std::function<void(const fs::path& notes)> spoil;
    } cases[] = {
        {"a directory of notes that others may write",
         [](const fs::path& notes) { chmod(notes.c_str(), 0770); }},
        {"a note the user may not read",
         [](const fs::path& notes) {
             for (const auto& note : fs::directory_iterator(notes))
                 chmod(note.path().c_str(), 0);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // As root every note can be read: the story is the unprivileged user's.
        const auto story = [&]() -> std::string {
            fs::create_directories(dir.Path() / "art");
            fs::create_directories(dir.Path() / "build");
            const fs::path cache = dir.Path() / "cache";
            fs::create_directories(cache);
            const std::string saved = (dir.Path() / "art" / "logo.bmp").string();
            const std::string other = (dir.Path() / "build" / "logo.bmp").string();
            testing::WriteFileBytes(saved, Picture());
            if (link(saved.c_str(), other.c_str()) != 0)
                return "no link";
            setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            testing::FailingInPlace failing;
            failing.picture = "logo.bmp";
            const std::string failure = platform::Run(saved, failing);
            if (failure.rfind("Stream write error, the new version of", 0) != 0)
                return "the interrupted save said: " + failure;
            const Bytes mixed = ReadFileBytes(other);
            c.spoil(cache / "kestrane" / "recovery" / "notes");
            // With one name left the file would be saved by rename, which writes no note.
            fs::remove(saved);
            const std::string next = platform::Run(other);
            if (next != "Stream read error.")
                return "the next run said: " + next;
            if (ReadFileBytes(other) != mixed)
                return "the next run changed the mixed picture";
            return "";
        };
        std::string problem;
        if (geteuid() == 0) {
            ASSERT_EQ(chown(dir.Path().c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid),
                      0);
            int pipeEnds[2];
            ASSERT_EQ(pipe(pipeEnds), 0);
            const int result = testing::RunUnprivileged([&] {
                const std::string text = story();
                (void)!write(pipeEnds[1], text.data(), text.size());
                return 0;
            });
            close(pipeEnds[1]);
            char buffer[4096];
            for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
                problem.append(buffer, static_cast<std::size_t>(got));
            close(pipeEnds[0]);
            ASSERT_EQ(result, 0) << c.what;
        } else {
            problem = story();
            testing::RestoreCacheHome();
        }
        EXPECT_EQ(problem, "") << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Settled, InterruptedSave, ::testing::Bool(), [](const auto& put) {
    return put.param ? "CopyPutInPlace" : "CopyRemoved";
});

} // namespace
} // namespace kestrane::platform
