// What a save that was stopped half way leaves is found by the next run on the same file: a copy
// that differs from the picture is reported and the picture left alone; one that holds just the
// picture's bytes is cleared away.

#include "platform/Exceptions.h"
#include "platform/FileReplace.h"
#include "platform/SaveNames.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ScriptedFileSystem.h"
#include "tests/support/TempDir.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;
namespace fs = std::filesystem;

std::string Hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

class RecoveryCopy : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
        MakePicture();
    }
    // Afresh, and the names a save of it uses.
    void MakePicture() {
        fs::remove(dir.File("picture.bmp"));
        path = dir.Write("picture.bmp", picture);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        beside = dir.File(".kestrane-" + Hex16(status.st_ino));
        pending = dir.File(PendingNameFor("picture.bmp"));
        inCache = (cache.Path() / "kestrane" / "recovery" /
                   (Hex16(status.st_dev) + "-" + Hex16(status.st_ino)))
                      .string();
    }
    void TearDown() override { testing::RestoreCacheHome(); }

    // What the command tells the user; "" when it completed.
    std::string Run() {
        testing::RecordingHost host;
        try {
            host.Run(path);
        } catch (...) {
            return ReportText(std::current_exception());
        }
        return host.events.back() == "Information box \"Optimaztion complete.\""
                   ? ""
                   : host.events.back();
    }

    TempDir dir;
    TempDir cache;
    const Bytes picture =
        BitmapBuilder(5, 5)
            .Pixels([](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(200 + x); })
            .Build();
    std::string path;
    std::string beside;
    std::string pending;
    std::string inCache;
};

TEST_F(RecoveryCopy, ACopyThatDiffersFromThePictureIsReportedAndBothAreLeftAlone) {
    const Bytes other = BitmapBuilder(5, 5).Build();
    fs::create_directories(fs::path(inCache).parent_path());
    for (const std::string& copy : {beside, inCache}) {
        testing::WriteFileBytes(copy, other);
        EXPECT_EQ(Run(), "Cannot optimize file " + path +
                             ", an interrupted save left a recovery copy in " + copy + ".");
        EXPECT_EQ(ReadFileBytes(path), picture);
        EXPECT_EQ(ReadFileBytes(copy), other);
        fs::remove(copy);
    }
    EXPECT_EQ(Run(), "");
    EXPECT_NE(ReadFileBytes(path), picture);
}

TEST_F(RecoveryCopy, ACopyOfJustThePicturesBytesIsClearedAway) {
    testing::WriteFileBytes(beside, picture);
    EXPECT_EQ(Run(), "");
    EXPECT_NE(ReadFileBytes(path), picture);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
}

// Only a file the user or the picture's owner made can be a copy of the picture or a pending new
// version of it: another user's file under either name, in a directory both may write, is
// neither reported nor removed. Nor does it stop the save: with the pending name taken, the
// picture is written in place instead.
TEST_F(RecoveryCopy, AnotherUsersFileUnderTheNamesIsNotTakenForOne) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a file another owner";
    for (const bool pendingTaken : {false, true}) {
        MakePicture();
        const std::string taken = pendingTaken ? pending : beside;
        testing::WriteFileBytes(taken, picture);
        ASSERT_EQ(chown(taken.c_str(), 4242, 4242), 0);
        EXPECT_EQ(Run(), "") << taken;
        EXPECT_NE(ReadFileBytes(path), picture) << taken;
        EXPECT_EQ(ReadFileBytes(taken), picture) << taken;
        fs::remove(taken);
    }
}

// A new version that was still being made, or was about to be renamed over the picture, when the
// save was stopped never touched the picture: the next run removes it and carries on.
TEST_F(RecoveryCopy, APendingNewVersionIsClearedWhateverItHolds) {
    testing::WriteFileBytes(pending, {'B', 'M', 1, 2, 3});
    const std::string inCachePending = inCache + ".new";
    fs::create_directories(fs::path(inCache).parent_path());
    testing::WriteFileBytes(inCachePending, {'B', 'M'});
    EXPECT_EQ(Run(), "");
    EXPECT_NE(ReadFileBytes(path), picture);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
    EXPECT_FALSE(fs::exists(inCachePending));
}

// A note that a run killed between making it and writing it left empty leads nowhere, and no run
// could tell it from the note of a save under way that is about to be written. One that has
// been there since before the system last started, and for a day, is of no run under way, and is
// removed.
TEST_F(RecoveryCopy, AnEmptyNoteIsRemovedOnceNoSaveUnderWayCanHaveMadeIt) {
    const fs::path notes = cache.Path() / "kestrane" / "recovery" / "notes";
    const std::int64_t now = std::time(nullptr);
    const struct {
        const char* what;
        std::string text;
        std::int64_t written; // the time it was last written
        bool removed;
    } cases[] = {
        {"empty, from before the system started", "", 1000000000, true},
        {"empty, made just now", "", now, false},
        {"empty, an hour old", "", now - 3600, false},
        {"no note, from before the system started", "kestrane in-place save 9\n", 1000000000,
         false},
    };
    for (const auto& c : cases) {
        MakePicture();
        fs::create_directories(notes);
        chmod(notes.c_str(), 0700);
        const fs::path note = notes / "00000000000000aa";
        testing::WriteFileBytes(note.string(), Bytes(c.text.begin(), c.text.end()));
        const timespec times[2] = {{c.written, 0}, {c.written, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, note.c_str(), times, 0), 0);
        EXPECT_EQ(Run(), "") << c.what;
        EXPECT_EQ(fs::exists(note), !c.removed) << c.what;
        // Gone with its last note, as after any save.
        EXPECT_EQ(fs::exists(notes), !c.removed) << c.what;
        fs::remove_all(notes);
    }
}

// A note is a regular file the program wrote: anything else among them (a directory, a symbolic
// link, a pipe, put there by hand or by another program) is no note of any file, and neither
// stops the run nor is removed.
TEST_F(RecoveryCopy, AnEntryAmongTheNotesThatIsNoRegularFileIsPassedOver) {
    const fs::path notes = cache.Path() / "kestrane" / "recovery" / "notes";
    const struct {
        const char* what;
        void (*make)(const fs::path&);
    } cases[] = {
        {"a directory", [](const fs::path& entry) { fs::create_directory(entry); }},
        {"a symbolic link to a file",
         [](const fs::path& entry) { fs::create_symlink("/etc/hostname", entry); }},
        {"a dangling symbolic link",
         [](const fs::path& entry) { fs::create_symlink("nowhere", entry); }},
        {"a pipe", [](const fs::path& entry) { ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        MakePicture();
        fs::create_directories(notes);
        chmod(notes.c_str(), 0700);
        const fs::path entry = notes / "00000000000000aa";
        c.make(entry);
        EXPECT_EQ(Run(), "") << c.what;
        EXPECT_NE(ReadFileBytes(path), picture) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(entry))) << c.what;
        fs::remove_all(notes);
    }
}

// A save in place notes its recovery copy before the copy has its name. A run through another name
// of the picture that finds the note meanwhile, its copy not there yet, must not take it for the
// note of a copy removed: removed, it would leave the copy that the save names next without a
// note. The save holds its note while it lives; once it is gone, such a note leads nowhere, and is
// removed.
TEST_F(RecoveryCopy, TheNoteOfASaveUnderWayIsLeftAloneUntilTheSaveIsGone) {
    const fs::path notes = cache.Path() / "kestrane" / "recovery" / "notes";
    const std::shared_ptr<HeldFile> held = HeldFile::Open(SystemFileSystem(), path);
    {
        InPlaceNote underWay(*held, held->Size(), beside, /*copyBeside=*/true);
        underWay.Keep();
        ASSERT_TRUE(fs::exists(notes) && !fs::is_empty(notes));
        EXPECT_EQ(Run(), "");
        EXPECT_TRUE(underWay.Present()) << "the note of a save under way was removed";
    }
    // Kept, as by a save killed before its copy had its name.
    ASSERT_TRUE(fs::exists(notes) && !fs::is_empty(notes));
    MakePicture();
    EXPECT_EQ(Run(), "");
    EXPECT_FALSE(fs::exists(notes));
}

// A save in place that has written the new bytes into the picture, and not yet flushed them,
// has a copy that holds just the picture's bytes. A run through another name that took that for
// the copy of a save that is over would remove it while a power cut could still leave the
// picture mixed: while the save lives, its copy and its note stay. Once it is gone they are
// cleared away.
TEST_F(RecoveryCopy, TheCopyOfASaveUnderWayStaysWhileTheSaveLivesThoughItMatchesThePicture) {
    const fs::path notes = cache.Path() / "kestrane" / "recovery" / "notes";
    const std::string copy = beside;
    {
        const std::shared_ptr<HeldFile> held = HeldFile::Open(SystemFileSystem(), path);
        InPlaceNote underWay(*held, held->Size(), copy, /*copyBeside=*/true);
        underWay.Keep();
        testing::WriteFileBytes(copy, picture);
        ASSERT_EQ(link(path.c_str(), dir.File("other-name.bmp").c_str()), 0);
        path = dir.File("other-name.bmp");
        // Its copy's name is that save's, which has the picture changing.
        EXPECT_EQ(Run(), "Cannot save file " + path + ", another program changed it.");
        EXPECT_EQ(ReadFileBytes(path), picture);
        EXPECT_TRUE(underWay.Present()) << "the note of a save under way was removed";
        EXPECT_TRUE(fs::exists(copy)) << "the copy of a save under way was removed";
    }
    // Kept, as by a save killed after its last write.
    ASSERT_TRUE(fs::exists(notes) && !fs::is_empty(notes));
    MakePicture();
    ASSERT_EQ(ReadFileBytes(copy), picture);
    EXPECT_EQ(Run(), "");
    EXPECT_FALSE(fs::exists(notes));
    EXPECT_FALSE(fs::exists(copy));
}

// A copy that differs from the picture is only left by an interrupted save once no save of the
// picture is under way: before that, it is the copy of a save that is changing the picture now.
TEST_F(RecoveryCopy, ACopyThatDiffersWhileItsSaveLivesIsOfAPictureBeingChanged) {
    const Bytes other = BitmapBuilder(5, 5).Build();
    fs::create_directories(fs::path(inCache).parent_path());
    // The third beside another name of the picture, in another directory, where only its note
    // leads.
    fs::create_directory(dir.Path() / "elsewhere");
    ASSERT_EQ(link(path.c_str(), dir.File("elsewhere/picture.bmp").c_str()), 0);
    const std::string besideOther = dir.File("elsewhere/" + fs::path(beside).filename().string());
    for (const std::string& copy : {beside, inCache, besideOther}) {
        testing::WriteFileBytes(copy, other);
        {
            const std::shared_ptr<HeldFile> held = HeldFile::Open(
                SystemFileSystem(), copy == besideOther ? dir.File("elsewhere/picture.bmp") : path);
            InPlaceNote underWay(*held, held->Size(), copy, /*copyBeside=*/copy != inCache);
            underWay.Keep();
            EXPECT_EQ(Run(), "Cannot save file " + path + ", another program changed it.") << copy;
            EXPECT_EQ(ReadFileBytes(path), picture) << copy;
            EXPECT_EQ(ReadFileBytes(copy), other) << copy;
        }
        EXPECT_EQ(Run(), "Cannot optimize file " + path +
                             ", an interrupted save left a recovery copy in " + copy + ".")
            << copy;
        fs::remove(copy);
        fs::remove_all(cache.Path() / "kestrane" / "recovery" / "notes");
    }
}

// Other runs look at the note of an interrupted save at the same moment, each holding a share of
// its lock while it looks: none of them is the save, which held the lock alone, and the copy that
// differs is still one that an interrupted save left.
TEST_F(RecoveryCopy, AnotherRunLookingAtTheNoteOfAnInterruptedSaveIsNoSaveUnderWay) {
    const Bytes other = BitmapBuilder(5, 5).Build();
    const fs::path notes = cache.Path() / "kestrane" / "recovery" / "notes";
    testing::WriteFileBytes(beside, other);
    {
        InPlaceNote interrupted(*HeldFile::Open(SystemFileSystem(), path), picture.size(), beside,
                                /*copyBeside=*/true);
        interrupted.Keep();
    }
    const std::vector<std::string> names = testing::DirectoryNames(notes);
    ASSERT_EQ(names.size(), 1U);
    const int looking = open((notes / names.front()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(looking, 0);
    ASSERT_EQ(flock(looking, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(Run(), "Cannot optimize file " + path +
                         ", an interrupted save left a recovery copy in " + beside + ".");
    EXPECT_EQ(ReadFileBytes(path), picture);
    EXPECT_EQ(ReadFileBytes(beside), other);
    close(looking);
}

// A save that ends while the run compares its copy with the picture removes the copy, then its
// note: the run finds no save under way any more, and the copy gone. That is the same save: a
// copy that differed was of a picture being changed, and one that held just the picture's bytes
// is gone as the run would have removed it.
TEST_F(RecoveryCopy, ASaveThatEndsWhileItsCopyIsComparedIsStillOneUnderWay) {
    const Bytes other = BitmapBuilder(5, 5).Build();
    for (const bool differs : {true, false}) {
        MakePicture();
        testing::WriteFileBytes(beside, differs ? other : picture);
        auto underWay = std::make_unique<InPlaceNote>(*HeldFile::Open(SystemFileSystem(), path),
                                                      picture.size(), beside, /*copyBeside=*/true);
        underWay->Keep();
        testing::ScriptedFileSystem system;
        // The first descriptor closed is the copy's, once compared.
        system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
            if (call == "Close" && underWay) {
                fs::remove(beside);
                underWay->Remove();
                underWay.reset();
            }
            return std::nullopt;
        };
        const std::shared_ptr<HeldFile> held = HeldFile::Open(system, path);
        std::string report;
        try {
            CheckForRecoveryCopy(*held);
        } catch (...) {
            report = ReportText(std::current_exception());
        }
        EXPECT_EQ(report,
                  differs ? "Cannot save file " + path + ", another program changed it." : "")
            << differs;
        EXPECT_FALSE(underWay) << "the copy was not compared";
    }
}

} // namespace
} // namespace kestrane::platform
