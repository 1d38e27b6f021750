// The user's cache directory, made by the first save in place that needs it: several saves at
// once (the workers of one batch, or two runs) may each find it missing and make it, and only
// one of them makes it. The note an in-place save keeps there leads to its recovery copy from the
// picture's other names.

#include "tests/cli/BatchScene.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

// A picture with a second name in another directory, so that it is written in place from a
// recovery copy noted in the cache, and the traced run of the tool on it, with a cache of its own.
class CacheDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::TracingAllowed())
            GTEST_SKIP() << "this system does not let a process trace its children";
        picture = dir.Write("pic.bmp", before);
        fs::create_directory(dir.Path() / "links");
        fs::create_hard_link(picture, other);
        ASSERT_EQ(stat(picture.c_str(), &made), 0);
        char name[32];
        std::snprintf(name, sizeof name, ".kestrane-%016llx",
                      static_cast<unsigned long long>(made.st_ino));
        copyName = name;
        options.arguments = {KESTRANE_OPTIMIZE_TOOL, "pic.bmp"};
        options.directory = dir.Path().string();
        options.outFile = output.File("out");
        options.errFile = output.File("err");
        options.environment = {"XDG_CACHE_HOME=" + cache.string()};
    }

    TempDir dir;
    const Bytes before = testing::FewColours(19, 7, 2);
    std::string picture;
    const fs::path other = dir.Path() / "links" / "pic.bmp";
    struct stat made {};
    std::string copyName; // the recovery copy's name beside the picture
    const fs::path cache = dir.Path() / "cache";
    const fs::path notes = cache / "kestrane" / "recovery" / "notes";
    const TempDir output;
    TraceOptions options;
};

// Another save makes the cache directory the moment before this one does: at this one's call
// that would make it, before the call runs. This save uses the directory made.
TEST_F(CacheDirectory, MadeByAnotherSaveTheMomentBeforeThisOneIsUsed) {
    bool madeFirst = false;
    const TraceResult run = RunTraced(options, [&](const FileCall& call) {
        if (!madeFirst && std::string(call.name) == "mkdirat" && call.Text(1) == cache.string()) {
            madeFirst = fs::create_directory(cache);
            chmod(cache.c_str(), 0700);
        }
        return testing::AtCall::Go;
    });
    ASSERT_TRUE(madeFirst) << "the save never made the cache directory: " << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "pic.bmp: Optimaztion complete.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFileBytes(picture) != before);
    struct stat now {};
    ASSERT_EQ(stat(picture.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"cache", "links", "pic.bmp"}));
}

// A run through the picture's other name, which finds this save's note before the copy it notes
// has its name, takes it for the note of a copy removed, and removes it: at the call that names
// the copy, before it runs. This save notes the copy anew before the picture is touched, so that
// killed as it opens the picture to write it, its copy is found through the other name.
TEST_F(CacheDirectory, ANoteRemovedBeforeItsCopyHasItsNameIsWrittenAgain) {
    int notesRemoved = 0;
    bool killed = false;
    RunTraced(options, [&](const FileCall& call) {
        const std::string name = call.name;
        // The copy's name is the second argument of openat, the fourth of linkat and renameat2.
        const int at = name == "openat" ? 1 : name == "linkat" || name == "renameat2" ? 3 : -1;
        if (notesRemoved == 0 && at >= 0 && call.Text(at) == copyName && fs::exists(notes))
            for (const auto& note : fs::directory_iterator(notes))
                notesRemoved += fs::remove(note.path()) ? 1 : 0;
        killed = name == "openat" && call.Text(1) == "pic.bmp" &&
                 (call.arguments[2] & O_ACCMODE) == O_WRONLY;
        return killed ? testing::AtCall::Kill : testing::AtCall::Go;
    });
    ASSERT_EQ(notesRemoved, 1) << "no note was there when the copy was named";
    ASSERT_TRUE(killed) << "the picture was never opened to be written";
    ASSERT_TRUE(ReadFileBytes(picture) == before);
    const std::string copy = fs::canonical(dir.Path() / copyName).string();

    TraceOptions throughOther = options;
    throughOther.arguments.back() = other.string();
    const TraceResult next = RunTraced(throughOther);
    EXPECT_EQ(next.exitCode, 1) << next.out;
    EXPECT_EQ(next.err, other.string() + ": Cannot optimize file " + other.string() +
                            ", an interrupted save left a recovery copy in " + copy + ".\n");
    EXPECT_TRUE(ReadFileBytes(picture) == before);
}

// Another program changes the picture once the copy and its note are made: the save gives up,
// and is killed just after its first removal on the way out. What is left is a note without its
// copy, which the next run clears, never a copy without its note.
TEST_F(CacheDirectory, ASaveThatGivesUpRemovesItsCopyBeforeItsNote) {
    const Bytes changed = testing::FewColours(19, 7, 3);
    bool changedIt = false;
    bool removedOne = false;
    bool killed = false;
    RunTraced(options, [&](const FileCall& call) {
        const std::string name = call.name;
        if (!changedIt && name == "openat" && call.Text(1) == "pic.bmp" &&
            (call.arguments[2] & O_ACCMODE) == O_WRONLY) {
            testing::WriteFileBytes(picture, changed);
            changedIt = true;
        } else if (removedOne) {
            killed = true;
            return testing::AtCall::Kill;
        } else if (changedIt && name == "unlinkat") {
            removedOne = true;
        }
        return testing::AtCall::Go;
    });
    ASSERT_TRUE(changedIt) << "the picture was never opened to be written";
    ASSERT_TRUE(killed) << "the save removed nothing on its way out";
    const bool noteLeft = fs::exists(notes) && !fs::is_empty(notes);
    EXPECT_FALSE(fs::exists(dir.Path() / copyName) && !noteLeft) << "a copy without its note";
    EXPECT_TRUE(ReadFileBytes(picture) == changed);
}

} // namespace
} // namespace kestrane
