// A batch through a file system whose flushes take the time of a disk's, or fail: when each file's
// line comes, what is on the disk by then, and how the files share the processors meanwhile.

#include "cli/BatchCommand.h"
#include "cli/Options.h"
#include "tests/cli/BatchScene.h"
#include "tests/support/ScriptedFileSystem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrane {
namespace {

using testing::BatchScene;
using testing::Bytes;
using testing::FewColours;
using testing::ReadFileBytes;
using testing::ScriptedFileSystem;

// What happened, in order, across every thread: the calls of interest as they began and ended,
// and the lines of the batch as they were written.
class EventLog {
public:
    void Add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// An output stream that puts each whole line it is given into the log the moment it is written.
class LoggedLines final : public std::streambuf {
public:
    explicit LoggedLines(EventLog& log) : log_(log) {}

protected:
    int overflow(int c) override {
        if (c == traits_type::eof())
            return 0;
        if (c == '\n') {
            log_.Add("line " + line_);
            line_.clear();
        } else {
            line_ += static_cast<char>(c);
        }
        return c;
    }

private:
    EventLog& log_;
    std::string line_;
};

// The system's file system, whose flushes wait as a disk's do (`flushTakes`), and fail with
// `failure` for a directory (`failDirectory`) or a file (`failFile`) on the device and inode
// `pictures` (a directory; its files for a file flush). It writes down when each file was last
// written and each flush began and ended, and whether each new version took its picture's name
// only over bytes that a flush of its own, begun after their writing, had put on the disk.
class SlowDisk final : public ScriptedFileSystem {
public:
    // New versions that took their pictures' names over bytes no flush had put on the disk, and all
    // that took them.
    std::vector<std::string> NamedUnflushed() const {
        const std::lock_guard lock(orderMutex_);
        return namedUnflushed_;
    }
    int NewFilesNamed() const {
        const std::lock_guard lock(orderMutex_);
        return newFilesNamed_;
    }
    ssize_t WriteAt(int fd, const void* data, std::size_t size, std::int64_t offset) override {
        const ssize_t result = ScriptedFileSystem::WriteAt(fd, data, size, offset);
        Written(fd);
        return result;
    }
    ssize_t CopyRange(int from, std::int64_t fromOffset, int to, std::int64_t toOffset,
                      std::size_t size) override {
        const ssize_t result = ScriptedFileSystem::CopyRange(from, fromOffset, to, toOffset, size);
        Written(to);
        return result;
    }
    std::chrono::microseconds flushTakes{0};
    struct stat pictures {};
    bool failDirectory = false;
    bool failFile = false;
    EventLog* log = nullptr;
    std::atomic<int> flushing{0};
    std::atomic<int> mostFlushing{0};
    std::atomic<int> directoryFlushes{0};

    // The new version takes the name by trading names with the old one, or where the system
    // cannot, by a rename.
    int Exchange(int directory, const std::string& from, const std::string& to) override {
        TakesName(directory, from, to);
        const int result = ScriptedFileSystem::Exchange(directory, from, to);
        if (result == 0 && log != nullptr)
            log->Add("named " + to);
        return result;
    }
    int Rename(int directory, const std::string& from, const std::string& to) override {
        TakesName(directory, from, to);
        const int result = ScriptedFileSystem::Rename(directory, from, to);
        if (result == 0 && log != nullptr)
            log->Add("named " + to);
        return result;
    }
    int Flush(int fd) override {
        const std::size_t begun = Tick();
        struct stat flushed {};
        const bool known = ::fstat(fd, &flushed) == 0;
        const bool directory = known && S_ISDIR(flushed.st_mode);
        const bool ofPictures = known && flushed.st_dev == pictures.st_dev &&
                                (!directory || flushed.st_ino == pictures.st_ino);
        const int now = ++flushing;
        for (int most = mostFlushing.load();
             now > most && !mostFlushing.compare_exchange_weak(most, now);) {
        }
        const int number = ++directoryFlushes;
        if (directory && ofPictures && log != nullptr)
            log->Add("directory flush " + std::to_string(number) + " begins");
        std::this_thread::sleep_for(flushTakes);
        int result = ScriptedFileSystem::Flush(fd);
        if (ofPictures && ((directory && failDirectory) || (!directory && failFile))) {
            errno = EIO;
            result = -1;
        }
        const int error = errno;
        if (directory && ofPictures && log != nullptr)
            log->Add("directory flush " + std::to_string(number) +
                     (result == 0 ? " ends" : " fails"));
        if (result == 0)
            Flushed(begun, fd);
        --flushing;
        errno = error;
        return result;
    }

private:
    struct Span {
        std::size_t begun;
        std::size_t ended;
        ino_t file;
    };

    static ino_t FileOf(int fd) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
    }
    // The file under `from` is to take the name `to`: a picture's, which is no hidden name of a
    // save's own.
    void TakesName(int directory, const std::string& from, const std::string& to) {
        struct stat status {};
        if (to.starts_with(".") ||
            ::fstatat(directory, from.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        const std::lock_guard lock(orderMutex_);
        const auto written = writtenAt_.find(status.st_ino);
        const std::size_t now = ++tick_;
        const bool flushed = written != writtenAt_.end() &&
                             std::any_of(flushes_.begin(), flushes_.end(), [&](const Span& flush) {
                                 return flush.file == status.st_ino &&
                                        flush.begun > written->second && flush.ended < now;
                             });
        if (!flushed)
            namedUnflushed_.push_back(to);
        ++newFilesNamed_;
    }
    std::size_t Tick() {
        const std::lock_guard lock(orderMutex_);
        return ++tick_;
    }
    void Written(int fd) {
        const ino_t file = FileOf(fd);
        const std::lock_guard lock(orderMutex_);
        writtenAt_[file] = ++tick_;
    }
    void Flushed(std::size_t begun, int fd) {
        const ino_t file = FileOf(fd);
        const std::lock_guard lock(orderMutex_);
        flushes_.push_back({begun, ++tick_, file});
    }

    mutable std::mutex orderMutex_;
    std::size_t tick_ = 0;
    std::map<ino_t, std::size_t> writtenAt_;
    std::vector<Span> flushes_;
    std::vector<std::string> namedUnflushed_;
    int newFilesNamed_ = 0;
};

struct BatchRun {
    int status = 0;
    std::string out;
    std::string err;
};

BatchRun RunThrough(SlowDisk& disk, const std::vector<std::string>& arguments,
                    EventLog* log = nullptr) {
    const auto parsed = cli::ParseOptions(arguments);
    const auto* options = std::get_if<cli::ToolOptions>(&parsed);
    if (options == nullptr)
        throw std::runtime_error("the arguments are refused");
    BatchRun run;
    std::ostringstream out;
    std::ostringstream err;
    if (log != nullptr) {
        LoggedLines lines(*log);
        std::ostream logged(&lines);
        run.status = cli::RunBatch(*options, logged, err, {}, disk);
    } else {
        run.status = cli::RunBatch(*options, out, err, {}, disk);
    }
    run.out = out.str();
    run.err = err.str();
    return run;
}

class BatchFlushes : public ::testing::Test {
protected:
    // `count` pictures in one directory, each with `links` names there.
    std::vector<std::string> Make(int count, int links = 1) {
        for (int i = 0; i < count; ++i)
            scene.Add("p" + std::to_string(i) + ".bmp", FewColours(16 + i % 7, 9 + i % 5, i));
        scene.Make();
        std::vector<std::string> paths;
        for (const std::string& name : scene.Names()) {
            paths.push_back(scene.Path(name));
            for (int link = 1; link < links; ++link)
                std::filesystem::create_hard_link(scene.Path(name), scene.Path(name) + ".link" +
                                                                        std::to_string(link));
        }
        ::stat(scene.Directory().Path().c_str(), &disk.pictures);
        return paths;
    }

    BatchScene scene;
    SlowDisk disk;
};

// Files whose flushes wait for the disk give their turns at the processors to others, so that more
// files than jobs are under way and their flushes wait together; each file is saved whole.
TEST_F(BatchFlushes, FilesWaitingForTheDiskLeaveTheirTurnsToOthers) {
    const std::vector<std::string> paths = Make(40);
    disk.flushTakes = std::chrono::milliseconds(4);
    std::vector<std::string> arguments{"-q", "-j", "2"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const BatchRun run = RunThrough(disk, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(disk.mostFlushing.load(), 2);
    for (const std::string& name : scene.Names())
        EXPECT_EQ(ReadFileBytes(scene.Path(name)), scene.After(name)) << name;
}

// Each new version takes its picture's name only over bytes that a flush of its own, begun after
// they were written, has put on the disk, so that the file is its old or its new self at every
// moment, also while many files wait for their flushes together.
TEST_F(BatchFlushes, ANewFileTakesItsNameOnlyOverBytesOnTheDisk) {
    constexpr int Files = 60;
    const std::vector<std::string> paths = Make(Files);
    disk.flushTakes = std::chrono::milliseconds(2);
    std::vector<std::string> arguments{"-q", "-j", "4"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const BatchRun run = RunThrough(disk, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& name : scene.Names())
        EXPECT_EQ(ReadFileBytes(scene.Path(name)), scene.After(name)) << name;
    EXPECT_EQ(disk.NewFilesNamed(), Files);
    EXPECT_EQ(disk.NamedUnflushed(), std::vector<std::string>{});
}

// A file's line of completion comes only once its new version has its name and the directory
// holding that name has been flushed by a flush that began after the name was given.
TEST_F(BatchFlushes, NoCompletionComesBeforeTheDirectoryFlushThatHoldsItsName) {
    const std::vector<std::string> paths = Make(24);
    disk.flushTakes = std::chrono::milliseconds(2);
    EventLog log;
    disk.log = &log;
    std::vector<std::string> arguments{"-j", "4"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const BatchRun run = RunThrough(disk, arguments, &log);
    ASSERT_EQ(run.status, 0) << run.err;

    const std::vector<std::string> events = log.Events();
    int completions = 0;
    for (const std::string& name : scene.Names()) {
        const auto line = std::find(events.begin(), events.end(),
                                    "line " + scene.Path(name) + ": Optimaztion complete.");
        ASSERT_NE(line, events.end()) << name;
        ++completions;
        const auto named = std::find(events.begin(), events.end(), "named " + name);
        ASSERT_LT(named, line) << name << " was complete before it had its name";
        // A flush that began after the name was given, and ended well before the line.
        bool covered = false;
        for (auto event = named; event != line; ++event) {
            if (!event->starts_with("directory flush ") || !event->ends_with(" begins"))
                continue;
            const std::string flush =
                event->substr(0, event->size() - std::string(" begins").size());
            covered = covered || std::find(event, line, flush + " ends") != line;
        }
        EXPECT_TRUE(covered) << name << " was complete before its name was on the disk";
    }
    EXPECT_EQ(completions, 24);
}

// A flush that fails is said for every file whose save needed it, as "Stream write error.", and
// leaves the file as it was; only a directory flush after a rename, when the new version is whole
// and in place, leaves the save complete.
TEST_F(BatchFlushes, AFailingFlushIsSaidForEveryFileThatNeededIt) {
    struct Case {
        const char* what;
        bool directory; // else the file's own
        int links;
        bool complete;
    };
    const Case cases[] = {
        {"the new version's flush, by rename", false, 1, false},
        {"the new version's flush, in place", false, 2, false},
        {"the directory's flush after the rename", true, 1, true},
        {"the directory's flush before writing in place", true, 2, false},
    };
    // The notes of saves in place go to a cache of the test's own.
    const testing::TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    for (const Case& c : cases) {
        BatchScene caseScene;
        SlowDisk caseDisk;
        for (int i = 0; i < 12; ++i)
            caseScene.Add("p" + std::to_string(i) + ".bmp", FewColours(20 + i % 3, 11, i));
        caseScene.Make();
        std::vector<std::string> arguments{"-q", "-j", "4"};
        for (const std::string& name : caseScene.Names()) {
            arguments.push_back(caseScene.Path(name));
            if (c.links > 1)
                std::filesystem::create_hard_link(caseScene.Path(name),
                                                  caseScene.Path(name) + ".link");
        }
        ::stat(caseScene.Directory().Path().c_str(), &caseDisk.pictures);
        caseDisk.flushTakes = std::chrono::milliseconds(1);
        caseDisk.failDirectory = c.directory;
        caseDisk.failFile = !c.directory;
        const BatchRun run = RunThrough(caseDisk, arguments);
        EXPECT_EQ(run.status, c.complete ? 0 : 1) << c.what;
        for (const std::string& name : caseScene.Names()) {
            const std::string failed = caseScene.Path(name) + ": Stream write error.";
            EXPECT_EQ(run.err.find(failed) != std::string::npos, !c.complete)
                << c.what << ": " << name << "\n"
                << run.err;
            EXPECT_EQ(ReadFileBytes(caseScene.Path(name)),
                      c.complete ? caseScene.After(name) : caseScene.Before(name))
                << c.what << ": " << name;
        }
    }
    testing::RestoreCacheHome();
}

} // namespace
} // namespace kestrane
