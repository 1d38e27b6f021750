// Two real users in a real sticky directory that everyone may write, as /tmp is: our user saves
// a picture of its own there, and the other user has made, before the save, files under the names
// a save gives its new version or its recovery copy beside the picture (anyone can compute them).
// Our save still completes by another way that leaves the old or the new picture at every moment,
// never touches the other user's files, and leaves where the next run looks what a save cut off
// on the way left.

#include "platform/SaveNames.h"
#include "tests/cli/BatchScene.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"
#include "tests/support/Unprivileged.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrane {
namespace {

using testing::Bytes;
using testing::FileCall;
using testing::ReadFileBytes;
using testing::RunTraced;
using testing::TempDir;
using testing::TraceOptions;
using testing::TraceResult;
namespace fs = std::filesystem;

constexpr uid_t Other = 4242; // the other user, who plants the names

enum class Kind { File, Directory, Link };

// What the other user has under one name, to be found unchanged after our save.
struct Planted {
    fs::path path;
    struct stat status {};
    Bytes bytes;
};

// The other user makes `path`, as that user, by setpriv: a file, a directory, or a symbolic link
// to `target`.
Planted Plant(const fs::path& path, Kind kind, const fs::path& target) {
    const std::string as = "setpriv --reuid=" + std::to_string(Other) +
                           " --regid=" + std::to_string(Other) + " --clear-groups ";
    const std::string quoted = "'" + path.string() + "'";
    const std::string command =
        kind == Kind::File        ? as + "sh -c \"printf 'theirs' > " + quoted + "\""
        : kind == Kind::Directory ? as + "mkdir " + quoted
                                  : as + "ln -s '" + target.string() + "' " + quoted;
    Planted planted;
    planted.path = path;
    if (std::system(command.c_str()) != 0 || lstat(path.c_str(), &planted.status) != 0)
        ADD_FAILURE() << "the other user could not make " << path;
    if (kind == Kind::File)
        planted.bytes = ReadFileBytes(path.string());
    return planted;
}

// Whether the other user's entry is still there, the same, with the same bytes.
bool Unchanged(const Planted& planted) {
    struct stat now {};
    if (lstat(planted.path.c_str(), &now) != 0)
        return false;
    return now.st_ino == planted.status.st_ino && now.st_uid == Other &&
           now.st_mode == planted.status.st_mode && now.st_size == planted.status.st_size &&
           now.st_mtim.tv_nsec == planted.status.st_mtim.tv_nsec &&
           (!S_ISREG(now.st_mode) || ReadFileBytes(planted.path.string()) == planted.bytes);
}

std::vector<std::string> RegularFilesUnder(const fs::path& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory))
        return names;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            names.push_back(entry.path().string());
    return names;
}

std::string Hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The shared directory with our user's picture in it, and our user's home.
class SharedScene {
public:
    SharedScene() {
        chmod(base_.Path().c_str(), 0755);
        fs::create_directory(Shared());
        chmod(Shared().c_str(), 01777);
        fs::create_directory(Home());
        chown(Home().c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
    }

    fs::path Shared() const { return base_.Path() / "shared"; }
    fs::path Home() const { return base_.Path() / "home"; }
    fs::path Cache() const { return Home() / ".cache"; }
    fs::path Picture() const { return Shared() / "pic.bmp"; }

    // Everything in the shared directory and the cache removed, for a run afresh.
    void Clear() const {
        for (const auto& entry : fs::directory_iterator(Shared()))
            fs::remove_all(entry.path());
        fs::remove_all(Cache());
    }

    // Our user's picture; `linked`: with a second name beside it, so that it is saved in place.
    struct stat Make(const Bytes& bytes, bool linked) const {
        testing::WriteFileBytes(Picture().string(), bytes);
        chown(Picture().c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chmod(Picture().c_str(), 0644);
        if (linked)
            link(Picture().c_str(), (Shared() / "also.bmp").c_str());
        struct stat status {};
        stat(Picture().c_str(), &status);
        return status;
    }

    fs::path PendingName() const { return Shared() / platform::PendingNameFor("pic.bmp"); }
    fs::path CopyName(const struct stat& made) const {
        return Shared() / (".kestrane-" + Hex16(made.st_ino));
    }
    fs::path CacheCopy(const struct stat& made) const {
        return Cache() / "kestrane" / "recovery" / (Hex16(made.st_dev) + "-" + Hex16(made.st_ino));
    }

    TraceOptions Run(bool noUnnamedFiles) const {
        TraceOptions options;
        options.arguments = {KESTRANE_OPTIMIZE_TOOL, "pic.bmp"};
        options.directory = Shared().string();
        options.outFile = (base_.Path() / "out").string();
        options.errFile = (base_.Path() / "err").string();
        options.unprivileged = true;
        options.environment = {"HOME=" + Home().string(), "XDG_CACHE_HOME=" + Cache().string()};
        options.noUnnamedFiles = noUnnamedFiles;
        return options;
    }

private:
    TempDir base_;
};

struct NamesCase {
    const char* what;
    bool pendingTaken;
    bool copyTaken;
    Kind kind;
    bool linked; // the picture has two names: always saved in place
    bool noUnnamedFiles;
};

const NamesCase NameCases[] = {
    {"the pending name a file", true, false, Kind::File, false, false},
    {"the pending name a directory", true, false, Kind::Directory, false, false},
    {"the pending name a link to the picture", true, false, Kind::Link, false, false},
    {"the recovery copy's name, for a linked picture", false, true, Kind::File, true, false},
    {"both names", true, true, Kind::File, false, false},
    {"both names, links to the picture", true, true, Kind::Link, false, false},
    {"the pending name, no unnamed files", true, false, Kind::File, false, true},
    {"both names, no unnamed files", true, true, Kind::File, false, true},
    {"the recovery copy's name, linked, no unnamed files", false, true, Kind::File, true, true},
};

// Whether the new version has a name from the start: where the system makes no unnamed files,
// and always when built without Linux's own calls.
bool NamedFromTheStart(const NamesCase& c) {
#if defined(KESTRANE_PORTABLE_POSIX)
    (void)c;
    return true;
#else
    return c.noUnnamedFiles;
#endif
}

// Where the recovery copy of the save in place is: in the user's cache when its name beside the
// picture is taken, or when the new version, named from the start, found its pending name taken
// and was made in the cache; else beside the picture.
bool CopyInCache(const NamesCase& c) {
    return c.copyTaken || (c.pendingTaken && NamedFromTheStart(c));
}

// Every case needs two users, so root; the picture the saves begin with, and what a save makes of
// it, as the tool gives it for the picture alone.
class SharedDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as two users";
        testing::BatchScene reference;
        reference.Add("pic.bmp", before);
        reference.Make();
        after = reference.After("pic.bmp");
    }

    const Bytes before = testing::FewColours(19, 7, 3);
    Bytes after;
};

TEST_F(SharedDirectory, AnotherUsersFilesUnderOurNamesDoNotStopTheSave) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    for (const NamesCase& c : NameCases) {
        const SharedScene scene;
        const struct stat made = scene.Make(before, c.linked);
        std::vector<Planted> planted;
        if (c.pendingTaken)
            planted.push_back(Plant(scene.PendingName(), c.kind, scene.Picture()));
        if (c.copyTaken)
            planted.push_back(Plant(scene.CopyName(made), c.kind, scene.Picture()));
        std::vector<std::string> names = testing::DirectoryNames(scene.Shared());

        const TraceResult run = RunTraced(scene.Run(c.noUnnamedFiles));

        const std::string what = c.what;
        EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
        EXPECT_EQ(run.out, "pic.bmp: Optimaztion complete.\n") << what;
        EXPECT_EQ(run.err, "") << what;
        EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == after) << what;
        struct stat now {};
        ASSERT_EQ(stat(scene.Picture().c_str(), &now), 0) << what;
        EXPECT_EQ(now.st_uid, testing::UnprivilegedUid) << what;
        EXPECT_EQ(now.st_mode & 07777, 0644u) << what;
        EXPECT_EQ(now.st_nlink, made.st_nlink) << what;
        // Written in place, the only way that needs neither name.
        EXPECT_EQ(now.st_ino, made.st_ino) << what;
        for (const Planted& theirs : planted)
            EXPECT_TRUE(Unchanged(theirs)) << what << ": " << theirs.path;
        // Nothing of ours is left, beside the picture or in the cache.
        EXPECT_EQ(testing::DirectoryNames(scene.Shared()), names) << what;
        EXPECT_EQ(RegularFilesUnder(scene.Cache()), std::vector<std::string>{}) << what;
    }
}

// Cut off once the recovery copy is made and the picture is about to be written, the save leaves
// the copy where the next run finds it, and the next run says where it is.
TEST_F(SharedDirectory, ASaveCutOffByTheOtherWayLeavesWhatTheNextRunFinds) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    for (const NamesCase& c : NameCases) {
        const SharedScene scene;
        const struct stat made = scene.Make(before, c.linked);
        if (c.pendingTaken)
            Plant(scene.PendingName(), c.kind, scene.Picture());
        if (c.copyTaken)
            Plant(scene.CopyName(made), c.kind, scene.Picture());

        bool killed = false;
        const TraceResult run = RunTraced(scene.Run(c.noUnnamedFiles), [&](const FileCall& call) {
            const bool opensThePictureToWrite = std::string(call.name) == "openat" &&
                                                call.Text(1) == "pic.bmp" &&
                                                (call.arguments[2] & O_ACCMODE) == O_WRONLY;
            if (!opensThePictureToWrite)
                return testing::AtCall::Go;
            killed = true;
            return testing::AtCall::Kill;
        });

        const std::string what = c.what;
        if (!killed) {
            ADD_FAILURE() << what << ": the picture was never opened to be written: " << run.err;
            continue;
        }
        EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == before) << what;
        // Beside the picture the copy is shown by its path with links resolved; in the cache as
        // the cache's path is given.
        const std::string copy = CopyInCache(c)
                                     ? scene.CacheCopy(made).string()
                                     : fs::weakly_canonical(scene.CopyName(made)).string();
        // By the picture's name, and through its other name (by the note in the cache).
        for (const std::string name : {"pic.bmp", "also.bmp"}) {
            if (name == "also.bmp" && !c.linked)
                continue;
            TraceOptions options = scene.Run(c.noUnnamedFiles);
            options.arguments.back() = name;
            const TraceResult next = RunTraced(options);
            EXPECT_EQ(next.exitCode, 1) << what << ", " << name;
            EXPECT_EQ(next.err, name + ": Cannot optimize file " + name +
                                    ", an interrupted save left a recovery copy in " + copy + ".\n")
                << what << ", " << name;
            EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == before) << what;
        }
    }
}

// The other user makes the name the very moment before our save makes it: at the call that would
// make it, before that call runs. The save goes on the other way all the same.
TEST_F(SharedDirectory, ANameMadeByTheOtherUserTheMomentBeforeOursDoesNotStopTheSave) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    const struct {
        const char* what;
        bool copy; // the recovery copy's name, else the pending name
        bool linked;
        bool noUnnamedFiles;
    } cases[] = {
        {"the pending name", false, false, false},
        {"the pending name, no unnamed files", false, false, true},
        {"the recovery copy's name, linked", true, true, false},
        {"the recovery copy's name, linked, no unnamed files", true, true, true},
    };
    for (const auto& c : cases) {
        const SharedScene scene;
        const struct stat made = scene.Make(before, c.linked);
        const fs::path name = c.copy ? scene.CopyName(made) : scene.PendingName();
        const std::vector<std::string> names = testing::DirectoryNames(scene.Shared());
        std::optional<Planted> planted;
        const TraceResult run = RunTraced(scene.Run(c.noUnnamedFiles), [&](const FileCall& call) {
            // The name is the second argument of openat, the fourth of linkat and renameat2.
            const std::string callName = call.name;
            const int at = callName == "openat"                              ? 1
                           : callName == "linkat" || callName == "renameat2" ? 3
                                                                             : -1;
            if (!planted && at >= 0 && call.Text(at) == name.filename().string())
                planted = Plant(name, Kind::File, {});
            return testing::AtCall::Go;
        });
        const std::string what = c.what;
        ASSERT_TRUE(planted.has_value()) << what << ": the save never made the name";
        EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
        EXPECT_EQ(run.out, "pic.bmp: Optimaztion complete.\n") << what;
        EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == after) << what;
        EXPECT_TRUE(Unchanged(*planted)) << what;
        std::vector<std::string> expected = names;
        expected.push_back(name.filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(testing::DirectoryNames(scene.Shared()), expected) << what;
        EXPECT_EQ(RegularFilesUnder(scene.Cache()), std::vector<std::string>{}) << what;
    }
}

// With both names taken, the recovery copy goes to a cache that has no room for it: the save
// fails before the picture is touched, and nothing of it is left beside the picture or in the
// cache. The cache is a small tmpfs in a mount namespace of its own.
TEST_F(SharedDirectory, ACacheWithNoRoomForTheCopyFailsTheSaveAndLeavesNothing) {
    const SharedScene scene;
    // Larger than the cache's room.
    const Bytes large = testing::FewColours(400, 300, 3);
    const struct stat made = scene.Make(large, false);
    const Planted pending = Plant(scene.PendingName(), Kind::File, {});
    const Planted copy = Plant(scene.CopyName(made), Kind::File, {});
    const std::vector<std::string> names = testing::DirectoryNames(scene.Shared());
    fs::create_directory(scene.Cache());
    const fs::path report = scene.Home() / "report";
    const std::string script =
        "mount -t tmpfs -o size=64k,mode=0700,uid=" + std::to_string(testing::UnprivilegedUid) +
        " tmpfs '" + scene.Cache().string() + "' || exit 77; cd '" + scene.Shared().string() +
        "' && HOME='" + scene.Home().string() + "' XDG_CACHE_HOME='" + scene.Cache().string() +
        "' setpriv --reuid=" + std::to_string(testing::UnprivilegedUid) +
        " --regid=" + std::to_string(testing::UnprivilegedGid) + " --clear-groups " +
        KESTRANE_OPTIMIZE_TOOL " pic.bmp >/dev/null 2>'" + report.string() + "'; echo \\$?" +
        " >>'" + report.string() + "'; find '" + scene.Cache().string() + "' -type f >>'" +
        report.string() + "'";
    const int status =
        std::system(("unshare -m --propagation private sh -c \"" + script + "\"").c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const Bytes said = ReadFileBytes(report.string());
    EXPECT_EQ(std::string(said.begin(), said.end()), "pic.bmp: Stream write error.\n1\n");
    EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == large);
    EXPECT_TRUE(Unchanged(pending));
    EXPECT_TRUE(Unchanged(copy));
    fs::remove(report);
    EXPECT_EQ(testing::DirectoryNames(scene.Shared()), names);
}

// The same saves killed at every file system call from the worker's first on, one run per call:
// the picture holds its old or its new bytes (or some of each, with a whole recovery copy that
// the next run reports), the other user's files stay as they were, and what is left is only what
// the next run looks for: it reports the copy, or clears everything and completes.
TEST_F(SharedDirectory, KilledAtEveryCallTheOtherWayLeavesTheOldOrTheNewPicture) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    for (const NamesCase& c : NameCases) {
        if (c.kind != Kind::File)
            continue;
        const SharedScene scene;
        std::vector<int> points;
        {
            scene.Make(before, c.linked);
            TraceOptions whole = scene.Run(c.noUnnamedFiles);
            whole.arguments = {KESTRANE_OPTIMIZE_TOOL, "--jobs", "1", "pic.bmp"};
            RunTraced(whole, [&](const FileCall& call) {
                if (!points.empty() || call.thread != call.process)
                    points.push_back(call.ordinal);
                return testing::AtCall::Go;
            });
        }
        for (const int point : points) {
            scene.Clear();
            const struct stat made = scene.Make(before, c.linked);
            std::vector<Planted> planted;
            if (c.pendingTaken)
                planted.push_back(Plant(scene.PendingName(), c.kind, scene.Picture()));
            if (c.copyTaken)
                planted.push_back(Plant(scene.CopyName(made), c.kind, scene.Picture()));
            const std::vector<std::string> names = testing::DirectoryNames(scene.Shared());
            TraceOptions options = scene.Run(c.noUnnamedFiles);
            options.arguments = {KESTRANE_OPTIMIZE_TOOL, "--jobs", "1", "pic.bmp"};
            const TraceResult run = RunTraced(options, [&](const FileCall& call) {
                return call.ordinal == point ? testing::AtCall::Kill : testing::AtCall::Go;
            });
            const std::string at =
                std::string(c.what) + ", killed at call " + std::to_string(point) + ": ";

            const Bytes now = ReadFileBytes(scene.Picture().string());
            const fs::path copy = CopyInCache(c) ? scene.CacheCopy(made) : scene.CopyName(made);
            const bool copyLeft = fs::exists(copy);
            const bool mixed = now != before && now != after;
            EXPECT_FALSE(mixed && !copyLeft) << at << "neither the old nor the new picture";
            struct stat status {};
            stat(scene.Picture().c_str(), &status);
            EXPECT_TRUE(status.st_ino == made.st_ino && status.st_uid == made.st_uid &&
                        status.st_mode == made.st_mode && status.st_nlink == made.st_nlink)
                << at << "the picture lost its inode, owner, mode or links";
            for (const Planted& theirs : planted)
                EXPECT_TRUE(Unchanged(theirs)) << at << theirs.path;
            std::vector<std::string> besideExpected = names;
            if (copyLeft && !CopyInCache(c))
                besideExpected.push_back(copy.filename().string());
            // Named from the start, a new version has its pending name until it has another.
            if (NamedFromTheStart(c) && !c.pendingTaken && fs::exists(scene.PendingName()))
                besideExpected.push_back(scene.PendingName().filename().string());
            std::sort(besideExpected.begin(), besideExpected.end());
            EXPECT_EQ(testing::DirectoryNames(scene.Shared()), besideExpected)
                << at << "something else was left beside the picture";
            // Where notes are made under their name, one killed before it was written stays
            // empty: no run can tell it from one about to be written, until it is older than the
            // system.
            std::vector<std::string> cacheAfter;
            for (const std::string& left : RegularFilesUnder(scene.Cache())) {
                const bool known = left == scene.CacheCopy(made).string() ||
                                   left == scene.CacheCopy(made).string() + ".new" ||
                                   left.find("/kestrane/recovery/notes/") != std::string::npos;
                EXPECT_TRUE(known) << at << "left in the cache: " << left;
                // A note has its name only once it is written, where the system makes unnamed
                // files: no run can tell an empty one from a note about to be written.
                if (!NamedFromTheStart(c) && left.find("/notes/") != std::string::npos) {
                    EXPECT_GT(fs::file_size(left), 0u) << at << "an empty note: " << left;
                }
                if (left.find("/notes/") != std::string::npos && fs::file_size(left) == 0)
                    cacheAfter.push_back(left);
            }
            if (copyLeft && ReadFileBytes(copy.string()) != after)
                ADD_FAILURE() << at << "the recovery copy is not the whole new picture";

            const TraceResult next = RunTraced(scene.Run(c.noUnnamedFiles));
            if (copyLeft && now != after) {
                EXPECT_EQ(next.exitCode, 1) << at << next.err;
                EXPECT_NE(next.err.find("an interrupted save left a recovery copy"),
                          std::string::npos)
                    << at << next.err;
                EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == now) << at;
                continue;
            }
            EXPECT_EQ(next.exitCode, 0) << at << next.err;
            EXPECT_TRUE(ReadFileBytes(scene.Picture().string()) == after) << at;
            EXPECT_EQ(testing::DirectoryNames(scene.Shared()), names) << at << "left beside";
            EXPECT_EQ(RegularFilesUnder(scene.Cache()), cacheAfter) << at << "left in the cache";
            for (const Planted& theirs : planted)
                EXPECT_TRUE(Unchanged(theirs)) << at << theirs.path;
        }
        EXPECT_FALSE(points.empty()) << c.what;
    }
}

} // namespace
} // namespace kestrane
