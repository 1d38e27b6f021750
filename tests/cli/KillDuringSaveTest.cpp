// The real command killed with SIGKILL at every file system call it makes from the moment its
// worker starts on the picture to its end, one run per call, on a small ext4 image and on a tmpfs:
// after each kill the picture holds exactly its old or exactly its new bytes and keeps its length,
// owner, mode and links. The only names left are a recovery copy of an in-place save and a
// replacement killed between being linked and being renamed over the picture, each holding the
// whole new picture; the next run clears either, or reports a recovery copy that differs from the
// picture.
//
// Both ways a save puts its bytes in place are killed: by rename (a file with one link in a
// directory the user may write), and in place from a recovery copy (a hard-linked file, with the
// copy beside it; another user's writable file in a read-only directory, with the copy in that
// user's cache).
//
// Mounting needs a mount namespace of our own and the other user needs root: the test forks, the
// child makes the namespace and runs every kill, and writes what went wrong, one line each. Each
// file system is a test of its own, so that the two can run at once.

#include "platform/FileReplace.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"
#include "tests/support/Unprivileged.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::FileCall;
using testing::ReadFileBytes;
using testing::RunTraced;
using testing::TempDir;
using testing::TraceOptions;
using testing::TraceResult;
using testing::WriteFileBytes;
namespace fs = std::filesystem;

constexpr int CannotMount = 77;
constexpr const char* Figures = "Figures:\n"; // between the child's problems and its figures
constexpr uid_t OtherOwner = 1234; // owns the picture saved by rename: the save must keep it

enum class Put { ByRename, InPlaceBeside, InPlaceFromCache };

struct SaveWay {
    const char* name;
    Put put;
    bool large = false; // two blocks of the stream, written to the replacement one by one
    // As where the system makes none: the replacement has a name from the start.
    bool noUnnamedFiles = false;
    // Whether it has one in any case, built without Linux's own calls.
    bool NamedFromTheStart() const {
#if defined(KESTRANE_PORTABLE_POSIX)
        return true;
#else
        return noUnnamedFiles;
#endif
    }
    const char* only = nullptr; // the one file system it is tried on, to keep the test short
};

const SaveWay Ways[] = {
    {"by rename", Put::ByRename},
    {"in place, hard-linked", Put::InPlaceBeside},
    {"in place, read-only directory", Put::InPlaceFromCache},
    {"by rename, large", Put::ByRename, true, false, "ext4"},
    {"in place, hard-linked, large", Put::InPlaceBeside, true, false, "ext4"},
    {"by rename, no unnamed files", Put::ByRename, false, true, "tmpfs"},
    {"in place, hard-linked, no unnamed files", Put::InPlaceBeside, false, true, "tmpfs"},
};

std::string Hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// A few colours at the top of the table, so that every pixel and the table change.
Bytes Picture(bool large) {
    return BitmapBuilder(large ? 1100 : 24, large ? 1000 : 16)
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(250 - (x * 3 + row) % 4);
        })
        .Build();
}

// One way's files inside a mounted file system, made afresh before each run.
class Scene {
public:
    Scene(const fs::path& root, const SaveWay& way) : root_(root), way_(way) {}

    fs::path Work() const { return root_ / "work"; }
    fs::path Picture() const { return Work() / "pic.bmp"; }
    fs::path Link() const { return root_ / "links" / "pic.bmp"; }
    fs::path Cache() const { return root_ / "cache"; }
    bool Unprivileged() const { return way_.put == Put::InPlaceFromCache; }

    // Returns the picture's status as made.
    struct stat Make(const Bytes& bytes) const {
        std::error_code ignored;
        for (const fs::path& directory : {Work(), Link().parent_path(), Cache()}) {
            fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
            fs::remove_all(directory, ignored);
            fs::create_directory(directory);
        }
        WriteFileBytes(Picture(), bytes);
        switch (way_.put) {
        case Put::ByRename:
            chown(Picture().c_str(), OtherOwner, OtherOwner);
            chmod(Picture().c_str(), 0640);
            break;
        case Put::InPlaceBeside:
            link(Picture().c_str(), Link().c_str());
            break;
        case Put::InPlaceFromCache:
            chown(Picture().c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
            chown(Cache().c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
            chmod(Cache().c_str(), 0700);
            chmod(Work().c_str(), 0555);
            break;
        }
        struct stat status {};
        stat(Picture().c_str(), &status);
        return status;
    }

    // Where an interrupted in-place save of the file `made` keeps its recovery copy.
    fs::path RecoveryCopy(const struct stat& made) const {
        if (way_.put == Put::InPlaceFromCache)
            return Cache() / "kestrane" / "recovery" /
                   (Hex16(made.st_dev) + "-" + Hex16(made.st_ino));
        return Work() / (".kestrane-" + Hex16(made.st_ino));
    }

    TraceOptions Run(const fs::path& output) const {
        TraceOptions options;
        options.arguments = {KESTRANE_OPTIMIZE_TOOL, "--jobs", "1", "pic.bmp"};
        options.directory = Work().string();
        options.outFile = (output / "out").string();
        options.errFile = (output / "err").string();
        options.unprivileged = Unprivileged();
        options.environment = {"XDG_CACHE_HOME=" + Cache().string()};
        options.noUnnamedFiles = way_.noUnnamedFiles;
        return options;
    }

private:
    fs::path root_;
    SaveWay way_;
};

std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (!entry.is_directory())
            names.push_back(fs::relative(entry.path(), directory).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The notes of in-place saves under way in the cache `cache`, as Names gives them.
std::vector<std::string> Notes(const fs::path& cache) {
    std::vector<std::string> notes;
    for (const std::string& name : Names(cache))
        if (name.rfind("kestrane/recovery/notes/", 0) == 0)
            notes.push_back(name);
    return notes;
}

// Whether `call` writes to or closes a pipe.
bool OnPipe(const FileCall& call) {
    const std::string name = call.name;
    if (name != "write" && name != "close")
        return false;
    std::error_code unknown;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(call.thread) + "/fd/" +
                                                 std::to_string(call.arguments[0]),
                                             unknown);
    return target.string().starts_with("pipe:");
}

struct Sweep {
    int killPoints = 0;
    int namesLeft = 0; // runs that left a recovery copy or a pending replacement
    int otherName = 0; // next runs through the picture's other name that found its copy
    int runs = 0;
};

// Kills the command at each of its worker's file system calls and each later one in turn, for one
// way of saving.
Sweep KillAtEveryCall(const fs::path& root, const fs::path& output, const SaveWay& way,
                      const std::string& where, std::ostream& report) {
    const Scene scene(root, way);
    const Bytes before = Picture(way.large);
    Sweep sweep;

    // The new bytes, from a run that nothing stops.
    scene.Make(before);
    // From the worker's first call: the ones before it start the program, and a kill there
    // leaves nothing to see. For a large picture from its first write: a kill while it reads is
    // no different from one on a small picture. Not at the writes and closes of pipes with
    // which a sanitizer probes memory.
    std::vector<int> points;
    const TraceResult whole = RunTraced(scene.Run(output), [&](const FileCall& call) {
        if (points.empty() &&
            (call.thread == call.process || (way.large && call.name != std::string("pwrite64"))))
            return testing::AtCall::Go;
        if (!OnPipe(call))
            points.push_back(call.ordinal);
        return testing::AtCall::Go;
    });
    ++sweep.runs;
    const Bytes after = ReadFileBytes(scene.Picture());
    if (!whole.exited || whole.exitCode != 0 || after == before || after.size() != before.size() ||
        points.empty()) {
        report << where << way.name
               << ": the run that was not killed did not complete: " << whole.err << '\n';
        return sweep;
    }
    sweep.killPoints = static_cast<int>(points.size());

    for (const int point : points) {
        const struct stat made = scene.Make(before);
        std::string killedAt;
        const TraceResult run = RunTraced(scene.Run(output), [&](const FileCall& call) {
            if (call.ordinal != point)
                return testing::AtCall::Go;
            killedAt = call.name;
            return testing::AtCall::Kill;
        });
        ++sweep.runs;
        const std::string at = where + way.name + ", killed at call " + std::to_string(point) +
                               " (" + killedAt + "): ";
        if (run.signal != SIGKILL) {
            // A run may make fewer calls than the one the points were taken from (a file changed
            // a little longer ago is not watched) and end before the point: then it must have
            // saved the new picture and left nothing.
            if (!run.exited || run.exitCode != 0 || ReadFileBytes(scene.Picture()) != after ||
                Names(scene.Work()) != std::vector<std::string>{"pic.bmp"})
                report << at << "the command was not killed\n";
            continue;
        }

        const Bytes now = ReadFileBytes(scene.Picture());
        const bool old = now == before;
        // Written in place in more than one piece, the picture may hold some of each; then the
        // recovery copy holds the new one whole, and the next run reports it.
        const bool mixed = !old && now != after;
        if (mixed && (way.put == Put::ByRename || !fs::exists(scene.RecoveryCopy(made))))
            report << at << "the picture holds neither its old nor its new bytes\n";
        struct stat status {};
        stat(scene.Picture().c_str(), &status);
        if (status.st_size != made.st_size || status.st_uid != made.st_uid ||
            status.st_gid != made.st_gid || status.st_mode != made.st_mode ||
            status.st_nlink != made.st_nlink)
            report << at << "the picture lost its length, owner, mode or links\n";
        if (way.put == Put::InPlaceBeside) {
            struct stat linked {};
            if (stat(scene.Link().c_str(), &linked) != 0 || linked.st_ino != status.st_ino)
                report << at << "the hard link was split\n";
        }

        // Only two names may outlast a kill: the recovery copy of an in-place save, and the name
        // a replacement has between being linked and being renamed over the file.
        const fs::path copy = scene.RecoveryCopy(made);
        const fs::path pending = scene.Work() / platform::PendingNameFor("pic.bmp");
        const bool copyLeft = fs::exists(copy);
        const bool pendingLeft =
            (way.put == Put::ByRename || way.NamedFromTheStart()) && fs::exists(pending);
        std::vector<std::string> expected{"pic.bmp"};
        if (copyLeft && way.put == Put::InPlaceBeside)
            expected.push_back(copy.filename().string());
        if (pendingLeft)
            expected.push_back(pending.filename().string());
        std::sort(expected.begin(), expected.end());
        if (Names(scene.Work()) != expected)
            report << at << "something was left beside the picture\n";
        if (copyLeft && way.put == Put::ByRename)
            report << at << "a save by rename left a recovery copy\n";
        std::vector<std::string> cacheExpected;
        if (copyLeft && way.put == Put::InPlaceFromCache)
            cacheExpected.push_back(fs::relative(copy, scene.Cache()).string());
        // An in-place save notes in the cache, until the file is whole, where its copy is.
        const std::vector<std::string> notes = Notes(scene.Cache());
        const bool noteLeft = notes.size() == 1 && way.put != Put::ByRename;
        if (noteLeft)
            cacheExpected.push_back(notes.front());
        // Named from the start, the replacement in the cache has a pending name until complete.
        const fs::path cachePending = copy.string() + ".new";
        const bool cachePendingLeft =
            way.put == Put::InPlaceFromCache && way.NamedFromTheStart() && fs::exists(cachePending);
        if (cachePendingLeft)
            cacheExpected.push_back(fs::relative(cachePending, scene.Cache()).string());
        std::sort(cacheExpected.begin(), cacheExpected.end());
        if (Names(scene.Cache()) != cacheExpected)
            report << at << "something was left in the cache\n";
        // The note is written before the copy has its name: every copy left has one that leads
        // to it from the file's other names.
        const bool noteWritten = noteLeft && fs::file_size(scene.Cache() / notes.front()) > 0;
        if (copyLeft && !noteWritten)
            report << at << "a recovery copy was left without its note\n";
        if (!copyLeft && !pendingLeft && !cachePendingLeft && !noteLeft)
            continue;
        ++sweep.namesLeft;
        // A replacement named from the start may be left half written; it is only ever removed.
        // Once it has traded names with the file, the pending name holds the old picture.
        const bool traded = !old && pendingLeft && !copyLeft;
        if ((copyLeft || pendingLeft) && (copyLeft || !way.NamedFromTheStart()) &&
            ReadFileBytes((copyLeft ? copy : pending).string()) != (traded ? before : after))
            report << at << "what was left does not hold the whole new or the old picture\n";

        // The next run clears a pending replacement and a copy of just what the file holds,
        // without a word, and otherwise reports the copy and leaves both alone.
        const std::string copyPath = !copyLeft || way.put == Put::InPlaceFromCache
                                         ? copy.string()
                                         : fs::canonical(copy).string();
        // Through the file's other name, in another directory, the copy is found all the same.
        if (copyLeft && (old || mixed) && way.put == Put::InPlaceBeside) {
            TraceOptions throughLink = scene.Run(output);
            throughLink.arguments.back() = scene.Link().string();
            const TraceResult other = RunTraced(throughLink);
            ++sweep.runs;
            ++sweep.otherName;
            if (other.exitCode != 1 ||
                other.err !=
                    scene.Link().string() + ": Cannot optimize file " + scene.Link().string() +
                        ", an interrupted save left a recovery copy in " + copyPath + ".\n" ||
                ReadFileBytes(scene.Picture()) != now || !fs::exists(copy))
                report << at << "a run through the other name did not report the recovery copy: "
                       << other.err << other.out << '\n';
        }
        const TraceResult next = RunTraced(scene.Run(output));
        ++sweep.runs;
        if (copyLeft && (old || mixed)) {
            if (next.exitCode != 1 ||
                next.err != "pic.bmp: Cannot optimize file pic.bmp, an interrupted save left a "
                            "recovery copy in " +
                                copyPath + ".\n" ||
                ReadFileBytes(scene.Picture()) != now || !fs::exists(copy))
                report << at << "the next run did not report the recovery copy: " << next.err
                       << '\n';
            continue;
        }
        // Where notes are made under their name, one killed before it was written stays empty:
        // no run can tell it from one about to be written, until it is older than the system.
        std::vector<std::string> cacheAfter;
        if (noteLeft && !noteWritten && way.NamedFromTheStart())
            cacheAfter.push_back(notes.front());
        if (next.exitCode != 0 || next.out != "pic.bmp: Optimaztion complete.\n" ||
            Names(scene.Work()) != std::vector<std::string>{"pic.bmp"} ||
            Names(scene.Cache()) != cacheAfter || ReadFileBytes(scene.Picture()) != after) {
            report << at << "the next run did not clear what was left: " << next.err << '\n';
        }
    }
    return sweep;
}

bool PrivateMounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The child's whole run: every way on one file system, "ext4" or "tmpfs". Problems go to
// `report`, the figures to `figures`.
int KillOnFileSystem(const std::string& system, const fs::path& base, std::ostream& report,
                     std::ostream& figures) {
    if (!PrivateMounts())
        return CannotMount;
    const fs::path output = base / "output";
    const fs::path image = base / "ext4.img";
    const fs::path mountPoint = base / "mnt";
    fs::create_directory(output);
    fs::create_directory(mountPoint);
    const std::string mountCommand =
        system == "ext4"
            ? "truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                  "' && mount -o loop '" + image.string() + "' '" + mountPoint.string() + "'"
            : "mount -t tmpfs -o size=4m tmpfs '" + mountPoint.string() + "'";
    if (std::system((mountCommand + " >/dev/null 2>&1").c_str()) != 0)
        return CannotMount;
    chmod(mountPoint.c_str(), 0755);
    for (const SaveWay& way : Ways) {
        if (way.only != nullptr && way.only != system)
            continue;
        const auto start = std::chrono::steady_clock::now();
        const Sweep sweep = KillAtEveryCall(mountPoint, output, way, system + ", ", report);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        figures << system << ", " << way.name << ": " << sweep.killPoints << " kill points, "
                << sweep.runs << " runs, " << sweep.namesLeft << " left a name for the next run, "
                << sweep.otherName << " found through the other name, " << took.count() << " ms\n";
    }
    umount2(mountPoint.c_str(), MNT_DETACH);
    return 0;
}

class KillDuringSave : public ::testing::TestWithParam<std::string> {};

TEST_P(KillDuringSave, EveryCallLeavesTheOldOrTheNewPictureAndNoHiddenCopy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount, and to save as another user";
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    TempDir base;
    // The other user must reach the mounted file system inside it.
    chmod(base.Path().c_str(), 0755);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        std::ostringstream report;
        std::ostringstream figures;
        int result = 1;
        try {
            result = KillOnFileSystem(GetParam(), base.Path(), report, figures);
        } catch (const std::exception& error) {
            report << "the sweep stopped: " << error.what() << '\n';
        }
        const std::string text = report.str() + Figures + figures.str();
        (void)!write(pipeEnds[1], text.data(), text.size());
        _exit(result);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    if (WEXITSTATUS(status) == CannotMount)
        GTEST_SKIP() << "cannot mount " << GetParam() << " here";
    const std::size_t figuresStart = text.find(Figures);
    EXPECT_EQ(text.substr(0, figuresStart), "");
    if (figuresStart != std::string::npos)
        std::cout << text.substr(figuresStart);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KillDuringSave, ::testing::Values("ext4", "tmpfs"),
                         [](const auto& fileSystem) { return fileSystem.param; });

} // namespace
} // namespace kestrane
