// A batch on ext4, whose cache keeps the names that a look did not find: the batch looks up the
// names beside each file before its saves begin, and a leftover made afterwards must still be
// found by the file's own save, at the moment it looks.

#include "cli/BatchCommand.h"
#include "cli/Options.h"
#include "platform/SaveNames.h"
#include "tests/cli/BatchScene.h"
#include "tests/support/ScriptedFileSystem.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::BatchScene;
using testing::Bytes;
using testing::FewColours;
using testing::ReadFileBytes;
using testing::ScriptedFileSystem;
using testing::TempDir;

constexpr int CannotMount = 77;

// The moment the picture `target` is opened to be read, another run's recovery copy of it (its
// new version, as a save cut off part way leaves it) appears beside it.
class LeftoverOnOpening final : public ScriptedFileSystem {
public:
    std::string target;
    Bytes copy;
    std::string copyName; // once made
    bool lookedForBefore = false;

    int OpenAt(int directory, const std::string& name, int flags, mode_t mode) override {
        const int fd = ScriptedFileSystem::OpenAt(directory, name, flags, mode);
        const std::lock_guard lock(mutex_);
        if (fd < 0 || name != target || (flags & O_ACCMODE) != O_RDONLY || !copyName.empty())
            return fd;
        struct stat opened {};
        ::fstat(fd, &opened);
        copyName = platform::RecoveryNameFor(opened.st_ino);
        lookedForBefore = looked_.contains(copyName);
        const int made = ::openat(directory, copyName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (made >= 0) {
            (void)!::write(made, copy.data(), copy.size());
            ::fsync(made);
            ::close(made);
        }
        return fd;
    }
    int StatusAt(int directory, const std::string& name, platform::FileStatus& status) override {
        {
            const std::lock_guard lock(mutex_);
            looked_.insert(name);
        }
        return ScriptedFileSystem::StatusAt(directory, name, status);
    }

private:
    std::mutex mutex_;
    std::set<std::string> looked_;
};

// Runs `body` on the pictures of `scene` moved onto an ext4 image of their own, in a child with
// a mount namespace of its own; what `body` writes to its report is the test's failure.
void OnExt4(BatchScene& scene, const std::function<void(std::ostream&)>& body) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount a loop image";
    const TempDir images;
    const TempDir cache;
    const std::string image = (images.Path() / "ext4.img").string();
    const std::string pictures = scene.Directory().Path().string();

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(CannotMount);
        const std::string mountIt = "truncate -s 64M '" + image + "' && mkfs.ext4 -q '" + image +
                                    "' && mount -o loop '" + image + "' '" + pictures + "'";
        if (std::system((mountIt + " >/dev/null 2>&1").c_str()) != 0)
            _exit(CannotMount);
        std::ostringstream problems;
        struct statfs mounted {};
        constexpr long Ext4Magic = 0xEF53;
        if (statfs(pictures.c_str(), &mounted) != 0 || mounted.f_type != Ext4Magic)
            problems << "the pictures are not on the ext4 image\n";
        fs::remove_all(fs::path(pictures) / "lost+found");
        scene.Reset();
        setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
        body(problems);
        umount2(pictures.c_str(), MNT_DETACH);
        const std::string report = problems.str();
        (void)!write(channel[1], report.data(), report.size());
        _exit(0);
    }
    close(channel[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CannotMount)
        GTEST_SKIP() << "cannot mount ext4 from a loop image here (e2fsprogs, loop devices)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "");
}

std::vector<std::string> Arguments(const BatchScene& scene) {
    std::vector<std::string> arguments{"-q", "-j", "4"};
    for (const std::string& name : scene.Names())
        arguments.push_back(scene.Path(name));
    return arguments;
}

TEST(BatchLookAhead, ALeftoverMadeAfterTheBatchBeganIsFoundByItsFilesSave) {
    constexpr int Files = 40;
    BatchScene scene;
    for (int i = 0; i < Files; ++i)
        scene.Add("p" + std::to_string(i) + ".bmp", FewColours(12 + i % 9, 7 + i % 4, i));
    scene.Make();
    const std::string target = "p17.bmp";
    OnExt4(scene, [&](std::ostream& problems) {
        LeftoverOnOpening disk;
        disk.target = target;
        disk.copy = scene.After(target);
        const auto parsed = cli::ParseOptions(Arguments(scene));
        std::ostringstream out;
        std::ostringstream err;
        const int status = cli::RunBatch(std::get<cli::ToolOptions>(parsed), out, err, {}, disk);

        if (disk.copyName.empty())
            problems << "the picture was never opened\n";
        else if (!disk.lookedForBefore)
            problems << "the copy's name was not looked up before it was made\n";
        if (status == 0)
            problems << "the batch succeeded\n";
        const std::string said = err.str();
        if (said.find(scene.Path(target) + ", an interrupted save left a recovery copy in") ==
            std::string::npos)
            problems << "the recovery copy was not reported: " << said << '\n';
        if (ReadFileBytes(scene.Path(target)) != scene.Before(target))
            problems << "the picture with a recovery copy was written\n";
        if (!disk.copyName.empty() &&
            ReadFileBytes((scene.Directory().Path() / disk.copyName).string()) !=
                scene.After(target))
            problems << "the recovery copy is gone or changed\n";
        std::ostringstream ignored;
        for (const std::string& name : scene.Rewritten(ignored))
            if (name == target)
                problems << "the picture holds its new bytes\n";
        if (scene.Rewritten(ignored).size() != static_cast<std::size_t>(Files - 1))
            problems << "not every other picture holds its new bytes\n";
    });
}

// Counts the looks for names beside the pictures (".kestrane-...") from the moment the batch is
// asked to stop, which is the first such look.
class StopAtFirstLook final : public ScriptedFileSystem {
public:
    std::atomic<bool> stop{false};
    std::atomic<int> looksAfter{0};

    int StatusAt(int directory, const std::string& name, platform::FileStatus& status) override {
        if (name.starts_with(".kestrane-") && stop.exchange(true))
            ++looksAfter;
        return ScriptedFileSystem::StatusAt(directory, name, status);
    }
};

// An interruption while the names are looked up ahead ends the looks there, as it starts no
// more saves: on a slow disk they could take seconds more.
TEST(BatchLookAhead, AnInterruptionStopsTheLooksAhead) {
    constexpr int Files = 300;
    BatchScene scene;
    for (int i = 0; i < Files; ++i)
        scene.Add("p" + std::to_string(i) + ".bmp", FewColours(12 + i % 9, 7 + i % 4, i));
    scene.Make();
    OnExt4(scene, [&](std::ostream& problems) {
        StopAtFirstLook disk;
        const auto parsed = cli::ParseOptions(Arguments(scene));
        std::ostringstream out;
        std::ostringstream err;
        cli::RunBatch(
            std::get<cli::ToolOptions>(parsed), out, err, [&] { return disk.stop.load(); }, disk);
        // The look under way on each of the four threads may end, and the first file's other.
        if (disk.looksAfter > 8)
            problems << disk.looksAfter << " looks ahead after the interruption\n";
        std::ostringstream ignored;
        if (!scene.Rewritten(ignored).empty())
            problems << "pictures were saved after the interruption\n";
    });
}

} // namespace
} // namespace kestrane
