// Another program changes the picture while the optimize command works on it, at every one of the
// command's file-system calls in turn: it cuts the file short, appends to it, rewrites it in place
// (also putting its modification time back), saves a new version by rename, swaps the name for a
// symbolic link, or deletes it. Whatever the moment, the other program's change is never lost and
// never mixed with the command's: a change before the file was opened is what the command works
// on, a change while the command holds the file makes the save fail with nothing written, and a
// change after the new version took the file's place is made to the new version. A symbolic
// link's target is only written when the link was there to follow when the file was opened.

#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"
#include "platform/FileReplace.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ScriptedFileSystem.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ScriptedFileSystem;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs the optimize command on `path` through `system`: "" when it completed, else what the user
// was told.
std::string Optimize(FileSystem& system, const std::string& path) {
    std::vector<std::string> events;
    testing::RecordingScreen screen(events);
    testing::RecordingDialog dialog(screen, events);
    optimizer::CommandHost host{screen, dialog, [] { return false; }, system};
    try {
        optimizer::OptimizeBitmapFile(path, host);
    } catch (...) {
        return ReportText(std::current_exception());
    }
    for (auto event = events.rbegin(); event != events.rend(); ++event)
        if (event->find(" box ") != std::string::npos)
            return *event == "Information box \"Optimaztion complete.\"" ? "" : *event;
    return "no message";
}

// What a name holds: nothing, a symbolic link, or a file's bytes.
struct Entry {
    std::string kind;
    Bytes bytes; // of the file, or of the link's target
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Whole, at the speed of the system: the test reads a few megabytes for each of many runs.
Bytes Slurp(const std::string& path) {
    Bytes bytes(fs::file_size(path));
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

Entry Look(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return {"nothing", {}};
    if (S_ISLNK(status.st_mode)) {
        const fs::path target = fs::read_symlink(path);
        return {"link to " + target.string(), Slurp(target.string())};
    }
    return {"file", Slurp(path)};
}

std::string Show(const Entry& entry) {
    return entry.kind + " of " + std::to_string(entry.bytes.size()) + " bytes";
}

// Everything the run may have touched: the picture's name, the file a link might point to, and
// what else is in the picture's directory.
struct Outcome {
    std::string said;
    Entry picture;
    Entry target;
    std::vector<std::string> besides;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string Show(const Outcome& outcome) {
    std::string besides;
    for (const std::string& name : outcome.besides)
        besides += " " + name;
    return "said \"" + outcome.said + "\", picture " + Show(outcome.picture) + ", target " +
           Show(outcome.target) + ", besides it:" + (besides.empty() ? " nothing" : besides);
}

enum class Way { Rename, InPlace };

struct Picture {
    const char* what;
    Bytes mine;   // the picture the command is run on
    Bytes theirs; // the other program's version: the same size, other pixels
};

Picture MakePicture(const char* what, std::int32_t width, std::int32_t rows, std::size_t trailing) {
    const auto build = [&](int salt) {
        return BitmapBuilder(width, rows)
            .Trailing(Bytes(trailing, 0x7E))
            .Pixels([salt](std::int64_t x, std::int64_t row) {
                return static_cast<std::uint8_t>(250 - (x * salt + row) % (3 + salt));
            })
            .Build();
    };
    return {what, build(1), build(2)};
}

class ConcurrentChange : public ::testing::Test {
protected:
    // The cache as a user has it who has saved in place before, whatever this test's saves do:
    // a run looks into it whenever it is there, which must not change which call is which.
    void SetUp() override {
        setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
        fs::create_directories(cache.Path() / "kestrane" / "recovery");
        fs::permissions(cache.Path() / "kestrane", fs::perms::owner_all);
        fs::permissions(cache.Path() / "kestrane" / "recovery", fs::perms::owner_all);
    }
    void TearDown() override { testing::RestoreCacheHome(); }

    void Reset(const Picture& picture, Way way) {
        fs::remove_all(dir.Path() / "art");
        fs::remove_all(dir.Path() / "elsewhere");
        fs::create_directory(dir.Path() / "art");
        fs::create_directory(dir.Path() / "elsewhere");
        testing::WriteFileBytes(path, picture.mine);
        testing::WriteFileBytes(target, picture.theirs);
        // A second name makes the save write the file in place.
        if (way == Way::InPlace)
            fs::create_hard_link(path, dir.Path() / "elsewhere" / "second-name.bmp");
    }

    Outcome Observe(const std::string& said) const {
        Outcome outcome{said, Look(path), Look(target),
                        testing::DirectoryNames(dir.Path() / "art")};
        std::erase(outcome.besides, "picture.bmp");
        for (const auto& entry : fs::recursive_directory_iterator(cache.Path()))
            if (!entry.is_directory())
                outcome.besides.push_back(entry.path().string());
        return outcome;
    }

    TempDir dir;
    TempDir cache;
    const std::string path = dir.File("art/picture.bmp");
    const std::string target = dir.File("elsewhere/target.bmp");
};

// The other program's changes, each made through the picture's name.
struct Change {
    const char* what;
    std::function<void(const std::string& path, const std::string& target, const Bytes& theirs)>
        make;
};

void WriteAt(const std::string& path, const Bytes& bytes, off_t offset, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// A new file beside the picture, renamed over its name.
void ReplaceByRename(const std::string& path, const std::function<void(const std::string&)> make) {
    const std::string other = fs::path(path).replace_filename("other-program.tmp").string();
    make(other);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
}

const Change Changes[] = {
    {"cuts it short",
     [](const std::string& path, const std::string&, const Bytes&) {
         ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
     }},
    {"appends 1 MiB",
     [](const std::string& path, const std::string&, const Bytes&) {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         const Bytes more(std::size_t{1} << 20, 0xA5);
         ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         close(fd);
     }},
    {"rewrites it in place", [](const std::string& path, const std::string&,
                                const Bytes& theirs) { WriteAt(path, theirs, 0, 0); }},
    {"rewrites it in place and puts its times back",
     [](const std::string& path, const std::string&, const Bytes& theirs) {
         struct stat before {};
         ASSERT_EQ(stat(path.c_str(), &before), 0);
         WriteAt(path, theirs, 0, 0);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
    {"saves a new version by rename",
     [](const std::string& path, const std::string&, const Bytes& theirs) {
         ReplaceByRename(path,
                         [&](const std::string& other) { testing::WriteFileBytes(other, theirs); });
     }},
    {"swaps the name for a symbolic link to another file",
     [](const std::string& path, const std::string& target, const Bytes&) {
         ReplaceByRename(path,
                         [&](const std::string& other) { fs::create_symlink(target, other); });
     }},
    {"deletes it", [](const std::string& path, const std::string&,
                      const Bytes&) { ASSERT_EQ(unlink(path.c_str()), 0); }},
};

TEST_F(ConcurrentChange, AtEveryCallTheOtherProgramsChangeIsNeitherLostNorMixedIn) {
    // One block, and three of the image's 1 MiB blocks, the last of them bytes after the pixels
    // that the command copies over unchanged.
    const Picture pictures[] = {
        MakePicture("a small picture", 37, 11, 5),
        MakePicture("a picture of several blocks", 1024, 1200, (std::size_t{11} << 20) / 10),
    };
    for (const Picture& picture : pictures)
        for (const Way way : {Way::Rename, Way::InPlace})
            for (const bool unnamed : {true, false}) {
                // A replacement under a name of its own from the start, where the system makes no
                // unnamed files; the small picture is enough to show that it changes nothing here.
                if (!unnamed && &picture != &pictures[0])
                    continue;
                const std::string run =
                    std::string(picture.what) +
                    (way == Way::Rename ? ", saved by rename" : ", saved in place") +
                    (unnamed ? "" : ", replacement named");
                const auto noUnnamedFiles = [&](const std::string& call) -> std::optional<int> {
                    return !unnamed && call == "CreateUnnamed" ? std::optional<int>(EOPNOTSUPP)
                                                               : std::nullopt;
                };
                Reset(picture, way);
                ScriptedFileSystem clean;
                clean.before = [&](const std::string& call, std::size_t) {
                    return noUnnamedFiles(call);
                };
                ASSERT_EQ(Optimize(clean, path), "") << run;
                const std::vector<std::string> calls = clean.calls;
                const Bytes optimized = Slurp(path);
                ASSERT_NE(optimized, picture.mine) << run;

                // The file is being opened up to its first read (a change until then decides which
                // file is opened, and in what state), and the last call before the new version is
                // in its place.
                std::size_t opened = 0;
                while (calls[opened + 1] != "ReadAt")
                    ++opened;
                std::size_t placed = calls.size() - 1;
                // Where the system trades no names it is not asked to: the rename is the placing.
                const bool trades =
                    std::find(calls.begin(), calls.end(), "Exchange") != calls.end();
                const char* placing = way == Way::InPlace ? "Flush"
                                      : trades            ? "Exchange"
                                                          : "Rename";
                while (placed > 0 && calls[placed] != placing)
                    --placed;
                // Written in place, the file is changed from the first write after the last check
                // to the look at its length that follows the last write: nothing can stop another
                // program from writing it at the same moment.
                std::size_t writing = placed + 1;
                // Where the system trades no names, the replacement is renamed over whatever the
                // name holds just after the last check: a change made then is lost, the only
                // window left on that way.
                std::size_t lostFrom = calls.size();
                if (way == Way::Rename && !trades)
                    lostFrom = placed;
                if (way == Way::InPlace) {
                    // The file's own flush comes after its length and bytes are looked at again.
                    do
                        --placed;
                    while (placed > 0 && calls[placed] != "Flush");
                    --placed;
                    writing = placed;
                    // The last check ends by asking for change notes, or, where the system keeps
                    // none, by looking at the file's name.
                    const char* lastLook =
                        std::find(calls.begin(), calls.end(), "ChangesNoted") != calls.end()
                            ? "ChangesNoted"
                            : "StatusAt";
                    while (writing > 1 && calls[writing - 1] != lastLook)
                        --writing;
                }

                for (const Change& change : Changes) {
                    // What the change makes of the picture as it was, what the command makes of
                    // that, and what the change makes of the optimized picture.
                    Reset(picture, way);
                    change.make(path, target, picture.theirs);
                    const Outcome changed =
                        Observe("Cannot save file " + path + ", another program changed it.");
                    const Outcome optimizedChanged = Observe(Optimize(SystemFileSystem(), path));
                    Reset(picture, way);
                    testing::WriteFileBytes(path, optimized);
                    change.make(path, target, picture.theirs);
                    const Outcome changedOptimized = Observe("");

                    for (std::size_t step = 0; step < calls.size(); ++step) {
                        const std::string what = run + ": the other program " + change.what +
                                                 " before call " + std::to_string(step) + " (" +
                                                 calls[step] + ")";
                        Reset(picture, way);
                        ScriptedFileSystem system;
                        system.before = [&](const std::string& call,
                                            std::size_t index) -> std::optional<int> {
                            if (index == step)
                                change.make(path, target, picture.theirs);
                            return noUnnamedFiles(call);
                        };
                        const Outcome outcome = Observe(Optimize(system, path));
                        if (step <= opened) {
                            EXPECT_TRUE(outcome == optimizedChanged || outcome == changed)
                                << what << ": " << Show(outcome) << "; expected "
                                << Show(optimizedChanged) << ", or " << Show(changed);
                        } else if (step >= lostFrom && step <= placed) {
                            EXPECT_EQ(outcome.said, "") << what;
                            EXPECT_TRUE(outcome.picture == (Entry{"file", optimized}))
                                << what << ": " << Show(outcome);
                            EXPECT_TRUE(outcome.besides.empty()) << what << ": " << Show(outcome);
                            EXPECT_EQ(outcome.target, changed.target) << what;
                        } else if (step >= writing && step <= placed) {
                            // Then the one that writes last wins; the save may not claim a file
                            // that holds some of each version, and keeps the new one in a recovery
                            // copy when the file's length shows it.
                            const std::string kept =
                                "Stream write error, the new version of " + path + " is kept in ";
                            if (outcome.said.starts_with(kept)) {
                                const std::string copy = outcome.said.substr(
                                    kept.size(), outcome.said.size() - kept.size() - 1);
                                EXPECT_EQ(Slurp(copy), optimized) << what;
                                // With its note, which the next run would clear only with calls
                                // of its own.
                                fs::remove(copy);
                                fs::remove_all(cache.Path() / "kestrane" / "recovery" / "notes");
                            } else {
                                EXPECT_EQ(outcome.said, "") << what;
                                const bool whole = outcome.picture == Entry{"file", optimized};
                                EXPECT_TRUE(whole || outcome.picture == changed.picture)
                                    << what << ": " << Show(outcome);
                                EXPECT_TRUE(outcome.besides.empty())
                                    << what << ": " << Show(outcome);
                            }
                            EXPECT_EQ(outcome.target, changed.target) << what;
                        } else if (step <= placed) {
                            EXPECT_EQ(outcome, changed)
                                << what << ": " << Show(outcome) << "; expected " << Show(changed);
                        } else {
                            EXPECT_EQ(outcome, changedOptimized)
                                << what << ": " << Show(outcome) << "; expected "
                                << Show(changedOptimized);
                        }
                    }
                }
            }
}

// Another user (uid 65534) shares a sticky world-writable directory with root, and owns the
// picture there that root optimizes. Whatever that user plants, at whatever moment, root's own
// files stay as they were.
class HostileUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as root and as another user";
        // The cache as a user has it who has saved before: a run looks into it whenever it is
        // there, which must not change which call is which from one step to the next.
        const fs::path recovery = fs::path(std::getenv("XDG_CACHE_HOME")) / "kestrane" / "recovery";
        fs::create_directories(recovery);
        fs::permissions(recovery.parent_path(), fs::perms::owner_all);
        fs::permissions(recovery, fs::perms::owner_all);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        fs::create_directory(shared);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        fs::create_directory(dir.Path() / "vault");
        testing::WriteFileBytes(secret, Secret);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(stat(secret.c_str(), &secretBefore), 0);
    }

    // The other user's picture, made afresh.
    void Reset() {
        for (const auto& entry : fs::directory_iterator(shared))
            fs::remove(entry.path());
        testing::WriteFileBytes(path, Mine);
        ASSERT_EQ(chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }

    // Runs `act` as the other user, in a process of its own.
    void AsOtherUser(const std::function<bool()>& act) {
        ASSERT_EQ(testing::RunUnprivileged([&] { return act() ? 0 : 1; }), 0);
    }

    void ExpectSecretUntouched(const std::string& what) {
        struct stat now {};
        ASSERT_EQ(stat(secret.c_str(), &now), 0);
        EXPECT_EQ(Slurp(secret), Secret) << what;
        EXPECT_EQ(now.st_ino, secretBefore.st_ino) << what;
        EXPECT_EQ(now.st_mtim.tv_nsec, secretBefore.st_mtim.tv_nsec) << what;
        EXPECT_EQ(now.st_ctim.tv_nsec, secretBefore.st_ctim.tv_nsec) << what;
    }

    const Bytes Mine = MakePicture("", 37, 11, 5).mine;
    // A picture too, so that a save that went to it would show.
    const Bytes Secret = MakePicture("", 21, 6, 0).theirs;
    TempDir dir;
    const std::string shared = dir.File("shared");
    const std::string path = dir.File("shared/pic.bmp");
    const std::string secret = dir.File("vault/secret.bmp");
    struct stat secretBefore {};
};

// A file last changed a while before it is opened is not watched: a change now gets a later
// change time, and that shows it, even when the other program puts the modification time back.
// Just before the names are traded the change time tells nothing any more (the trade sets it on
// the file then under the replacement's name): a small file's bytes as read are compared then,
// a larger one is watched from there on.
TEST(OldFileChange, ARewriteThatPutsTheTimeBackIsStillSeen) {
    const Picture pictures[] = {MakePicture("a small picture", 37, 11, 5),
                                MakePicture("a picture of two blocks", 1100, 1000, 0)};
    for (const Picture& picture : pictures) {
#if defined(KESTRANE_PORTABLE_POSIX)
        // Where names cannot be traded, a change in the instant before the rename is lost.
        for (const char* moment : {"MayWrite"}) {
#else
        for (const char* moment : {"MayWrite", "Exchange"}) {
#endif
            const std::string what = std::string(picture.what) + ", rewritten before " + moment;
            TempDir dir;
            const std::string path = dir.File("pic.bmp");
            testing::WriteFileBytes(path, picture.mine);
            struct stat written {};
            ASSERT_EQ(stat(path.c_str(), &written), 0);
            // Past the few clock ticks after which a file system that stamps to the tick is not
            // watched.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));

            ScriptedFileSystem system;
            system.realClock = true;
            bool changed = false;
            system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
                if (call == moment && !changed) {
                    changed = true;
                    const int fd = open(path.c_str(), O_WRONLY);
                    EXPECT_EQ(pwrite(fd, picture.theirs.data(), picture.theirs.size(), 0),
                              static_cast<ssize_t>(picture.theirs.size()));
                    const timespec times[2] = {written.st_atim, written.st_mtim};
                    EXPECT_EQ(futimens(fd, times), 0);
                    close(fd);
                }
                return std::nullopt;
            };
            EXPECT_EQ(Optimize(system, path),
                      "Cannot save file " + path + ", another program changed it.")
                << what;
            EXPECT_TRUE(changed) << what;
            EXPECT_TRUE(Slurp(path) == picture.theirs) << what;
            const auto watches =
                std::count(system.calls.begin(), system.calls.end(), "WatchForChanges");
            if (written.st_ctim.tv_nsec % 10'000'000 != 0) {
                EXPECT_EQ(watches, picture.mine.size() < (1u << 20) ? 0 : 1) << what;
            }
        }
    }
}

#if !defined(KESTRANE_PORTABLE_POSIX) // where names cannot be traded, that instant is lost
// A hard link made to an unwatched file just before the names are traded would be split from
// the file by the trade: the look after it sees the link count.
TEST(OldFileChange, ALinkMadeJustBeforeTheTradeIsSeen) {
    TempDir dir;
    const std::string path = dir.File("pic.bmp");
    const std::string link = dir.File("other.bmp");
    const Picture picture = MakePicture("", 37, 11, 5);
    testing::WriteFileBytes(path, picture.mine);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ScriptedFileSystem system;
    system.realClock = true;
    system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
        if (call == "Exchange" && !fs::exists(link)) {
            EXPECT_EQ(::link(path.c_str(), link.c_str()), 0);
        }
        return std::nullopt;
    };
    EXPECT_EQ(Optimize(system, path), "Cannot save file " + path + ", another program changed it.");
    struct stat named {};
    struct stat linked {};
    ASSERT_EQ(stat(path.c_str(), &named), 0);
    ASSERT_EQ(stat(link.c_str(), &linked), 0);
    EXPECT_EQ(named.st_ino, linked.st_ino);
    EXPECT_TRUE(Slurp(path) == picture.mine);
}
#endif

TEST_F(HostileUser, ALinkToRootsFileSwappedInAtAnyMomentIsNeverWrittenThrough) {
    Reset();
    ScriptedFileSystem clean;
    ASSERT_EQ(Optimize(clean, path), "");
    // After this call the new version is in place, and a link swapped in is a later change.
    auto placed = static_cast<std::size_t>(
        std::find(clean.calls.begin(), clean.calls.end(), "Exchange") - clean.calls.begin());
    // Where the system trades no names, a link swapped in just after the last check is renamed
    // over, not followed: the secret stays as safe, the attacker's link is gone. A system that
    // trades none is not asked to.
    std::size_t lostFrom = clean.calls.size();
    if (placed == clean.calls.size()) {
        placed = static_cast<std::size_t>(
            std::find(clean.calls.rbegin(), clean.calls.rend(), "Rename").base() -
            clean.calls.begin() - 1);
        lostFrom = placed;
    }
    for (std::size_t step = 0; step < clean.calls.size(); ++step) {
        const std::string what = "the link swapped in before call " + std::to_string(step) + " (" +
                                 clean.calls[step] + ")";
        Reset();
        ScriptedFileSystem system;
        system.before = [&](const std::string&, std::size_t index) -> std::optional<int> {
            if (index == step)
                AsOtherUser([&] {
                    const std::string planted = shared + "/planted";
                    return symlink(secret.c_str(), planted.c_str()) == 0 &&
                           rename(planted.c_str(), path.c_str()) == 0;
                });
            return std::nullopt;
        };
        const std::string said = Optimize(system, path);

        ExpectSecretUntouched(what);
        EXPECT_TRUE(said == "Cannot open file " + path + "." ||
                    said == "Cannot save file " + path + ", another program changed it." ||
                    ((step > placed || step >= lostFrom) && said.empty()))
            << what << ": said \"" << said << "\"";
        EXPECT_TRUE(fs::is_symlink(path) || (step >= lostFrom && step <= placed)) << what;
        EXPECT_EQ(testing::DirectoryNames(shared), std::vector<std::string>{"pic.bmp"}) << what;
    }
}

// The names a save gives its replacement beside the file are known in advance; the other user
// may have taken one, as a file of its own or as a link to root's file.
TEST_F(HostileUser, ANamePlantedWhereTheSaveWouldPutItsReplacementIsNeverWrittenThrough) {
    const struct {
        const char* what;
        std::function<bool(const std::string& name)> plant;
    } plants[] = {
        {"a file of the other user's",
         [](const std::string& name) {
             const int fd = creat(name.c_str(), 0666);
             return fd >= 0 && close(fd) == 0;
         }},
        {"a link to root's file",
         [&](const std::string& name) { return symlink(secret.c_str(), name.c_str()) == 0; }},
    };
    for (const auto& plant : plants)
        for (const bool pending : {true, false})
            for (const bool unnamed : {true, false}) {
                const std::string what =
                    std::string(plant.what) +
                    (pending ? " as the new version's name" : " as the recovery copy's name") +
                    (unnamed ? ", unnamed replacement" : ", named replacement");
                Reset();
                struct stat picture {};
                ASSERT_EQ(stat(path.c_str(), &picture), 0);
                const std::string name =
                    shared + "/" +
                    (pending ? PendingNameFor("pic.bmp") : RecoveryNameFor(picture.st_ino));
                AsOtherUser([&] { return plant.plant(name); });
                struct stat plantedBefore {};
                ASSERT_EQ(lstat(name.c_str(), &plantedBefore), 0);

                ScriptedFileSystem system;
                system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
                    return !unnamed && call == "CreateUnnamed" ? std::optional<int>(EOPNOTSUPP)
                                                               : std::nullopt;
                };
                const std::string said = Optimize(system, path);

                // Refused, or saved without the planted name; never through it.
                ExpectSecretUntouched(what);
                if (said.empty())
                    EXPECT_NE(Slurp(path), Mine) << what;
                else
                    EXPECT_EQ(Slurp(path), Mine) << what << ": said \"" << said << "\"";
                // The picture's owner may have a stale file of theirs cleared away; a link stays.
                struct stat plantedAfter {};
                if (lstat(name.c_str(), &plantedAfter) == 0) {
                    EXPECT_EQ(plantedAfter.st_ino, plantedBefore.st_ino) << what;
                    EXPECT_EQ(plantedAfter.st_size, plantedBefore.st_size) << what;
                } else {
                    EXPECT_TRUE(S_ISREG(plantedBefore.st_mode)) << what;
                }
                std::cout << what << ": said \"" << said << "\"\n";
            }
}

} // namespace
} // namespace kestrane::platform
