// A batch on ext4, whose cache keeps the names that a look did not find: the batch looks up the
// names beside each file before its saves begin, and a leftover made afterwards must still be
// found by the file's own save, at the moment it looks.

#include "cli/BatchCommand.h"
#include "cli/Options.h"
#include "platform/SaveNames.h"
#include "tests/cli/BatchScene.h"
#include "tests/cli/OnExt4.h"
#include "tests/support/ScriptedFileSystem.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BatchScene;
using testing::Bytes;
using testing::FewColours;
using testing::OnExt4;
using testing::ReadFileBytes;
using testing::ScriptedFileSystem;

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
