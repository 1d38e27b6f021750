// Every file-system call of a save fails in turn, and the disk fills up after every byte: the
// picture must come through each of them as it was or as it was to become, byte for byte, with
// nothing left beside it but the recovery copy that a failed in-place write says it keeps, and
// with the right error. The real image object and stream make the calls, through a file system
// that the test has a hand on.
//
// A save here is all that follows the load: the writes to the stream (which keep the changed
// blocks in a replacement beside the picture), the image object's load from the stream and its
// save to the file. It goes one of two ways, by rename, or in place from a recovery copy (which
// a second link to the picture calls for), and each way with an unnamed replacement or, where
// the system makes none, with one under a temporary name.

#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/ScriptedFileSystem.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::ScriptedFileSystem;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t BlockSize = 4096;

std::size_t OpenDescriptors() {
    // The process keeps one descriptor for all its watches from the first on; it is no leak.
    static const bool watching = [] {
        FileSystem& system = SystemFileSystem();
        const Descriptor directory(system, system.OpenDirectory("/"));
        system.Close(system.WatchForChanges(directory.Get()));
        return true;
    }();
    (void)watching;
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

enum class Way { Rename, InPlace };
enum class Replacement { Unnamed, Named };

// How a save ended.
enum class End {
    Renamed,        // completed, a new file in the picture's place
    WrittenInPlace, // completed, the picture's own inode rewritten
    CannotCreate,   // EFCreateError
    WriteError,     // EWriteError
    ReadError,      // EReadError
    Changed,        // EFileChanged
    CopyKept,       // EWriteInPlaceError: the picture may be mixed, the copy holds the new bytes
};

const char* Name(End end) {
    switch (end) {
    case End::Renamed:
        return "renamed";
    case End::WrittenInPlace:
        return "written in place";
    case End::CannotCreate:
        return "EFCreateError";
    case End::WriteError:
        return "EWriteError";
    case End::ReadError:
        return "EReadError";
    case End::Changed:
        return "EFileChanged";
    case End::CopyKept:
        return "EWriteInPlaceError";
    }
    return "?";
}

class SaveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // The recovery copy of a picture in a directory the user may not write goes to the cache
        // directory; it is the test's own here.
        setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    }
    void TearDown() override { testing::RestoreCacheHome(); }

    // The picture: `blocks` blocks of pixel rows, and a block of trailing bytes that the
    // optimizer never writes, so that the save copies it over from the old file.
    void MakePicture(int rowsBlocks) {
        const auto rows = static_cast<std::int32_t>(rowsBlocks * BlockSize / 64);
        oldBytes = BitmapBuilder(61, rows)
                       .Padding(3)
                       .Trailing(Bytes(BlockSize + 17, 0x7E))
                       .Pixels([](std::int64_t x, std::int64_t row) {
                           return static_cast<std::uint8_t>((x + row) % 5 * 40 + 3);
                       })
                       .Build();
        newBytes = oldBytes;
        for (std::size_t at = 54; at < newBytes.size() - BlockSize - 17; ++at)
            newBytes[at] = static_cast<std::uint8_t>(newBytes[at] ^ 0x5A);
    }

    void Reset(Way way) {
        fs::remove_all(dir.Path() / "art");
        fs::create_directory(dir.Path() / "art");
        path = (dir.Path() / "art" / "picture.bmp").string();
        testing::WriteFileBytes(path, oldBytes);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        fs::remove(dir.Path() / "second-link.bmp");
        if (way == Way::InPlace)
            fs::create_hard_link(path, dir.Path() / "second-link.bmp");
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        inode = status.st_ino;
    }

    // Loads the picture, then lets `system` fail calls from here on, rewrites it through the
    // stream as the optimizer does and saves it.
    End Save(ScriptedFileSystem& system, Replacement replacement, std::string& message) {
        const std::size_t descriptors = OpenDescriptors();
        message.clear();
        std::optional<End> end;
        {
            auto faults = std::move(system.before);
            TBitmap bitmap(system, BlockSize);
            TMemoryStream stream;
            bitmap.LoadFromFile(path);
            bitmap.SaveToStream(stream);
            start = system.calls.size();
            system.before = [&](const std::string& call, std::size_t index) -> std::optional<int> {
                if (faults)
                    if (const std::optional<int> error = faults(call, index))
                        return error;
                if (replacement == Replacement::Named && call == "CreateUnnamed")
                    return EOPNOTSUPP;
                return std::nullopt;
            };
            try {
                // Every byte from the colour table on, a row's worth at a time.
                stream.Seek(54, SeekOrigin::Beginning);
                for (std::size_t at = 54; at < newBytes.size(); at += 64)
                    stream.Write(
                        newBytes.data() + at,
                        static_cast<std::int64_t>(std::min<std::size_t>(64, newBytes.size() - at)));
                stream.Seek(0, SeekOrigin::Beginning);
                bitmap.LoadFromStream(stream);
                bitmap.SaveToFile(path);
            } catch (const EFCreateError& error) {
                end = End::CannotCreate;
                message = error.Message();
            } catch (const EWriteInPlaceError& error) {
                end = End::CopyKept;
                message = error.Message();
            } catch (const EWriteError& error) {
                end = End::WriteError;
                message = error.Message();
            } catch (const EReadError& error) {
                end = End::ReadError;
                message = error.Message();
            } catch (const EFileChanged& error) {
                end = End::Changed;
                message = error.Message();
            }
        }
        EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was left open";
        if (end)
            return *end;
        struct stat status {};
        EXPECT_EQ(stat(path.c_str(), &status), 0);
        return status.st_ino == inode ? End::WrittenInPlace : End::Renamed;
    }

    // What must hold after a save that ended as `end`.
    void Check(End end, const std::string& message, const std::string& what) {
        const Bytes now = ReadFileBytes(path);
        std::vector<std::string> left = testing::DirectoryNames(dir.Path() / "art");
        switch (end) {
        case End::Renamed:
        case End::WrittenInPlace:
            EXPECT_EQ(now, newBytes) << what;
            break;
        case End::CopyKept: {
            // The message says where the copy is, and it holds the new picture.
            const std::string copy = message.substr(message.rfind(' ') + 1);
            EXPECT_EQ(message,
                      "Stream write error, the new version of " + path + " is kept in " + copy)
                << what;
            EXPECT_EQ(ReadFileBytes(copy), newBytes) << what;
            fs::remove(copy);
            left = testing::DirectoryNames(dir.Path() / "art");
            // And the note in the cache that leads to it from any name of the picture.
            EXPECT_EQ(RemoveNotes(), 1u) << what;
            break;
        }
        case End::CannotCreate:
            EXPECT_EQ(message, "Cannot create file " + path) << what;
            EXPECT_EQ(now, oldBytes) << what;
            break;
        case End::WriteError:
            EXPECT_EQ(message, "Stream write error") << what;
            EXPECT_EQ(now, oldBytes) << what;
            break;
        case End::ReadError:
            EXPECT_EQ(message, "Stream read error") << what;
            EXPECT_EQ(now, oldBytes) << what;
            break;
        case End::Changed:
            EXPECT_EQ(message, "Cannot save file " + path + ", another program changed it") << what;
            EXPECT_EQ(now, oldBytes) << what;
            break;
        }
        EXPECT_EQ(left, std::vector<std::string>{"picture.bmp"}) << what;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u) << what;
        for (const auto& entry : fs::recursive_directory_iterator(cache.Path()))
            EXPECT_TRUE(entry.is_directory()) << what << ": " << entry.path() << " is left";
    }

    // Removes the notes of in-place saves from the cache; returns how many there were.
    std::size_t RemoveNotes() {
        const fs::path notes = cache.Path() / "kestrane" / "recovery" / "notes";
        std::error_code none;
        const auto count = static_cast<std::size_t>(
            std::distance(fs::directory_iterator(notes, none), fs::directory_iterator()));
        fs::remove_all(notes, none);
        return count;
    }

    TempDir dir;
    TempDir cache;
    Bytes oldBytes;
    Bytes newBytes;
    std::string path;
    ino_t inode = 0;
    std::size_t start = 0; // the first call of the save
};

// The ways a save may end when a call of this name fails: which one depends on where in the save
// the call is made and on the reason it fails with.
const std::map<std::string, std::vector<End>> EndsWhenFailing{
    // Reading the picture; where the system copies nothing itself, also copying its unchanged
    // blocks into the replacement, and the replacement's blocks into the picture in place.
    // Also the system's table of mounts, without which an in-place save's note says less.
    {"ReadAt", {End::ReadError, End::WriteError, End::CopyKept, End::WrittenInPlace}},
    // The user may not write the file, or a replacement cannot be made beside it: when the system
    // says the user may not make one there, the new bytes wait in the cache for an in-place write.
    {"MayWrite", {End::CannotCreate}},
    {"CreateUnnamed", {End::CannotCreate, End::WrittenInPlace}},
    // Also the note of an in-place save under way, which must be written before the picture is.
    {"OpenAt", {End::CannotCreate, End::WrittenInPlace, End::WriteError}},
    // Finding which file the name to save to leads to: the name is then followed anew.
    {"StatusOfPath", {End::Renamed, End::WrittenInPlace}},
    // The user's cache: one that is there but cannot be opened holds no note, and an in-place
    // save is not begun.
    {"OpenDirectory", {End::Renamed, End::WrittenInPlace, End::WriteError}},
    {"WriteAt", {End::WriteError, End::CopyKept}},
    // Filling the replacement's unchanged blocks; writing the picture in place.
    {"CopyRange", {End::WriteError, End::CopyKept}},
    // Checking that the picture is the one that was read; giving the replacement its metadata;
    // the size of the picture once written in place; looking, once it is, for a new version that
    // an interrupted save left; the user's cache, found not to be theirs, for the note.
    {"ChangesNoted", {End::Changed}},
    {"Status", {End::Changed, End::WrittenInPlace, End::CopyKept, End::WriteError}},
    {"StatusAt", {End::Changed, End::WrittenInPlace}},
    // Metadata that cannot be given to a new file makes the save write in place.
    {"ChangeOwner", {End::WrittenInPlace}},
    {"ChangeMode", {End::WrittenInPlace}},
    {"ListAttributes", {End::WrittenInPlace}},
    {"GetAttribute", {End::WrittenInPlace}},
    {"SetAttribute", {End::WrittenInPlace}},
    {"RemoveAttribute", {End::WrittenInPlace}},
    // The replacement's, the recovery copy's directory's, the picture's written in place, and
    // the directory's once the new file is in place, which only makes the save less durable.
    {"Flush", {End::WriteError, End::CopyKept, End::Renamed, End::WrittenInPlace}},
    // Only a hint to begin writing to the disk early: a save goes on without it.
    {"StartWriteBack", {End::Renamed, End::WrittenInPlace}},
    {"Link", {End::WriteError}},
    {"Rename", {End::WriteError}},
    // Trading names with the picture, or trading them back when it was found changed after.
    {"Exchange", {End::WriteError, End::Changed}},
    // The old picture once traded for the new one: tried again as the save ends. The recovery
    // copy once the picture is written: left, and the next run removes it.
    {"Remove", {End::Renamed, End::WrittenInPlace}},
    {"Close", {End::Renamed, End::WrittenInPlace}},
    // Where the note of an in-place save goes: without the cache directories, or the file
    // system's identity, the note is not written or says less; the directory of notes that is
    // left when its last one goes stays, to be removed by the next save.
    {"ResolvePath", {End::WrittenInPlace, End::Renamed}},
    {"MakeDirectory", {End::WrittenInPlace}},
    {"VolumeIdentity", {End::WrittenInPlace}},
    {"RemoveEmptyDirectory", {End::WrittenInPlace}},
    // Room for the in-place write, asked for before a byte of the picture changes.
    {"Reserve", {End::WriteError}},
};

std::string Describe(Way way, Replacement replacement) {
    return std::string(way == Way::Rename ? "by rename" : "in place") +
           (replacement == Replacement::Unnamed ? ", unnamed replacement" : ", named replacement");
}

TEST_F(SaveFaults, EveryCallThatFailsLeavesTheOldPictureOrTheNewOne) {
    MakePicture(3);
    for (const Way way : {Way::Rename, Way::InPlace})
        for (const Replacement replacement : {Replacement::Unnamed, Replacement::Named}) {
            Reset(way);
            ScriptedFileSystem clean;
            std::string message;
            const End cleanEnd = Save(clean, replacement, message);
            ASSERT_EQ(cleanEnd, way == Way::Rename ? End::Renamed : End::WrittenInPlace)
                << Describe(way, replacement) << ": " << message;
            const std::vector<std::string> calls(clean.calls.begin() + start, clean.calls.end());
            for (std::size_t point = 0; point < calls.size(); ++point) {
                for (const int error : {EIO, ENOSPC, EACCES}) {
                    const std::string what = Describe(way, replacement) + ": call " +
                                             std::to_string(point) + " (" + calls[point] +
                                             ") failing with errno " + std::to_string(error);
                    Reset(way);
                    ScriptedFileSystem failing;
                    std::size_t first = 0;
                    failing.before = [&](const std::string&,
                                         std::size_t index) -> std::optional<int> {
                        if (first == 0)
                            first = index; // the first call the test sees is the save's first
                        return index - first == point ? std::optional<int>(error) : std::nullopt;
                    };
                    const End end = Save(failing, replacement, message);
                    const std::vector<End>& allowed = EndsWhenFailing.at(calls[point]);
                    EXPECT_NE(std::find(allowed.begin(), allowed.end(), end), allowed.end())
                        << what << " ended as " << Name(end) << ": " << message;
                    if (calls[point] == "Remove" && end == End::WrittenInPlace) {
                        // The recovery copy that could not be removed is the picture itself.
                        for (const std::string& name : testing::DirectoryNames(dir.Path() / "art"))
                            if (name != "picture.bmp") {
                                EXPECT_EQ(ReadFileBytes((dir.Path() / "art" / name).string()),
                                          newBytes)
                                    << what;
                                fs::remove(dir.Path() / "art" / name);
                            }
                        // So is a note that could not be removed once the picture was whole.
                        RemoveNotes();
                    }
                    Check(end, message, what);
                }
            }
        }
}

TEST_F(SaveFaults, ADiskThatFillsAfterAnyNumberOfBytesLeavesTheOldPicture) {
    MakePicture(2);
    // Every count up to a few rows, around each block's end, and a sample of the rest.
    std::vector<std::size_t> rooms;
    for (std::size_t room = 0; room < 200; ++room)
        rooms.push_back(room);
    for (std::size_t block = 1; block * BlockSize < newBytes.size(); ++block)
        for (const std::size_t room :
             {block * BlockSize - 1, block * BlockSize, block * BlockSize + 1})
            rooms.push_back(room);
    for (std::size_t room = 200; room < newBytes.size(); room += 397)
        rooms.push_back(room);
    for (const Way way : {Way::Rename, Way::InPlace})
        for (const Replacement replacement : {Replacement::Unnamed, Replacement::Named})
            for (const bool saysFull : {true, false})
                for (const std::size_t room : rooms) {
                    const std::string what = Describe(way, replacement) + ": full after " +
                                             std::to_string(room) + " bytes" +
                                             (saysFull ? " (ENOSPC)" : " (a write of nothing)");
                    Reset(way);
                    std::size_t taken = 0;
                    ScriptedFileSystem system;
                    system.take = [&](const std::string& call,
                                      std::size_t size) -> std::optional<ssize_t> {
                        // A copy inside the system says so; only a plain write may take nothing.
                        if (taken == room) {
                            errno = ENOSPC;
                            return saysFull || call == "CopyRange" ? -1 : 0;
                        }
                        const std::size_t now = std::min(size, room - taken);
                        taken += now;
                        return static_cast<ssize_t>(now);
                    };
                    std::string message;
                    const End end = Save(system, replacement, message);
                    // The in-place way writes the picture only from a complete copy.
                    EXPECT_TRUE(end == End::WriteError || end == End::CopyKept)
                        << what << " ended as " << Name(end) << ": " << message;
                    Check(end, message, what);
                }
}

// A picture of many blocks has its changed blocks written by a thread of their own while the
// stream goes on; a write that fails there fails the save as one on the stream's own would.
TEST_F(SaveFaults, AWriteThatFailsBehindTheStreamLeavesTheOldPicture) {
    MakePicture(24);
    for (const Way way : {Way::Rename, Way::InPlace}) {
        Reset(way);
        ScriptedFileSystem clean;
        std::string message;
        ASSERT_EQ(Save(clean, Replacement::Unnamed, message),
                  way == Way::Rename ? End::Renamed : End::WrittenInPlace)
            << message;
        Check(way == Way::Rename ? End::Renamed : End::WrittenInPlace, message, "clean");
        const auto writes = static_cast<std::size_t>(
            std::count(clean.calls.begin() + start, clean.calls.end(), "WriteAt"));
        ASSERT_GT(writes, 20u);
        for (std::size_t failing = 0; failing < writes; ++failing) {
            const std::string what = std::string(way == Way::Rename ? "by rename" : "in place") +
                                     ": write " + std::to_string(failing) + " failing";
            Reset(way);
            ScriptedFileSystem system;
            std::size_t seen = 0;
            system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
                if (call != "WriteAt")
                    return std::nullopt;
                return seen++ == failing ? std::optional<int>(EIO) : std::nullopt;
            };
            const End end = Save(system, Replacement::Unnamed, message);
            // Where the picture itself is written through the program, the last writes are its
            // own, and the complete copy stays.
            EXPECT_TRUE(end == End::WriteError || (way == Way::InPlace && end == End::CopyKept))
                << what << " ended as " << Name(end) << ": " << message;
            Check(end, message, what);
        }
    }
}

TEST_F(SaveFaults, InterruptedAndShortCallsAreCarriedOnWithTheRest) {
    MakePicture(2);
    for (const Way way : {Way::Rename, Way::InPlace})
        for (const std::size_t cut : {std::size_t{1}, std::size_t{63}, BlockSize - 1}) {
            const std::string what = std::string(way == Way::Rename ? "by rename" : "in place") +
                                     ": every write cut after " + std::to_string(cut) + " bytes";
            Reset(way);
            ScriptedFileSystem system;
            // Each call is interrupted once before it gets through, and then takes a piece.
            bool interrupted = false;
            system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
                if (call != "ReadAt" && call != "WriteAt" && call != "CopyRange")
                    return std::nullopt;
                interrupted = !interrupted;
                return interrupted ? std::optional<int>(EINTR) : std::nullopt;
            };
            system.take = [&](const std::string&, std::size_t size) -> std::optional<ssize_t> {
                return static_cast<ssize_t>(std::min(size, cut));
            };
            std::string message;
            const End end = Save(system, Replacement::Unnamed, message);
            EXPECT_EQ(end, way == Way::Rename ? End::Renamed : End::WrittenInPlace)
                << what << ": " << message;
            Check(end, message, what);
        }
}

// A kernel copy that the system refuses, whatever it answers (a seccomp filter says EPERM, an old
// kernel ENOSYS, a file system EOPNOTSUPP or EINVAL, a pair of file systems EXDEV), is done
// through the program instead: both ways complete with the new picture.
TEST_F(SaveFaults, ARefusedKernelCopyIsDoneThroughTheProgram) {
    MakePicture(3);
    for (const Way way : {Way::Rename, Way::InPlace})
        for (const int refusal : {EPERM, ENOSYS, EOPNOTSUPP, EXDEV, EINVAL}) {
            const std::string what = std::string(way == Way::Rename ? "by rename" : "in place") +
                                     ": copies refused with errno " + std::to_string(refusal);
            Reset(way);
            ScriptedFileSystem system;
            system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
                return call == "CopyRange" ? std::optional<int>(refusal) : std::nullopt;
            };
            std::string message;
            const End end = Save(system, Replacement::Unnamed, message);
            EXPECT_EQ(end, way == Way::Rename ? End::Renamed : End::WrittenInPlace)
                << what << ": " << message;
            Check(end, message, what);
        }
}

// The picture's directory, which this user may write and search but not read, is opened only to
// work in, and cannot be flushed itself. Flushing its whole file system fails with
// `fileSystemFlush`, or succeeds: a flush of the file stands in for it, as not every build has that
// call.
class UnreadableDirectories : public ScriptedFileSystem {
public:
    std::string unreadable;
    int fileSystemFlush = 0;

    int FlushFileSystem(int fd) override {
        calls.emplace_back("FlushFileSystem");
        if (fileSystemFlush == 0)
            return ScriptedFileSystem::Flush(fd);
        errno = fileSystemFlush;
        return -1;
    }
    int Flush(int fd) override {
        struct stat status {};
        struct stat directory {};
        if (fstat(fd, &status) == 0 && stat(unreadable.c_str(), &directory) == 0 &&
            status.st_dev == directory.st_dev && status.st_ino == directory.st_ino) {
            calls.emplace_back("Flush");
            errno = EBADF;
            return -1;
        }
        return ScriptedFileSystem::Flush(fd);
    }
};

// Before the first byte of the picture changes, the recovery copy's name must be on the disk:
// where its directory cannot be flushed, its whole file system is, and where that cannot be done
// either the picture is not written at all.
TEST_F(SaveFaults, TheRecoveryCopyIsOnTheDiskForCertainBeforeThePictureIsWritten) {
    MakePicture(2);
    for (const int refusal : {0, EIO, ENOSYS}) {
        const std::string what = refusal == 0
                                     ? "the file system flushed"
                                     : "its flush failing with errno " + std::to_string(refusal);
        Reset(Way::InPlace);
        UnreadableDirectories system;
        system.unreadable = (dir.Path() / "art").string();
        system.fileSystemFlush = refusal;
        std::string message;
        const End end = Save(system, Replacement::Unnamed, message);
        EXPECT_EQ(end, refusal == 0 ? End::WrittenInPlace : End::WriteError)
            << what << ": " << message;
        Check(end, message, what);
        // The copy is named (Link, or Rename from a name of its own), then the picture opened to
        // be written (OpenAt).
        const auto named = std::find_if(
            system.calls.begin() + static_cast<std::ptrdiff_t>(start), system.calls.end(),
            [](const std::string& call) { return call == "Link" || call == "Rename"; });
        const auto flushed = std::find(named, system.calls.end(), "FlushFileSystem");
        const auto written = std::find(named, system.calls.end(), "OpenAt");
        EXPECT_LT(flushed - system.calls.begin(), written - system.calls.begin())
            << what << ": the picture was opened for writing before the copy was flushed";
    }
}

// A new file on a file system that keeps no second name for a file (FAT, exFAT): it makes no
// unnamed files and refuses a link with EPERM, so the new file is renamed to its name, without
// replacing one that another program made there meanwhile, whether or not the system can rename
// without replacing.
TEST_F(SaveFaults, ANewFileWhereNoLinksCanBeMadeTakesItsNameByRename) {
    MakePicture(1);
    Reset(Way::Rename);
    const std::string target = (dir.Path() / "art" / "new.bmp").string();
    const struct Case {
        const char* what;
        std::optional<int> renameNoReplace; // its refusal
        bool otherProgramFirst;             // makes the name just before the save takes it
    } cases[] = {
        {"renamed without replacing", std::nullopt, false},
        {"no such rename", EINVAL, false},
        {"renamed without replacing, the name taken meanwhile", std::nullopt, true},
        {"no such rename, the name taken meanwhile", EINVAL, true},
    };
    for (const Case& test : cases) {
        fs::remove(target);
        ScriptedFileSystem system;
        system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
            if (call == "CreateUnnamed")
                return EOPNOTSUPP;
            if (call == "Link")
                return EPERM;
            if (call == "RenameNoReplace" && test.otherProgramFirst)
                testing::WriteFileBytes(target, Bytes{'o', 't', 'h', 'e', 'r'});
            if (call == "RenameNoReplace")
                return test.renameNoReplace;
            return std::nullopt;
        };
        TBitmap bitmap(system, BlockSize);
        bitmap.LoadFromFile(path);
        if (test.otherProgramFirst) {
            EXPECT_THROW(bitmap.SaveToFile(target), EFCreateError) << test.what;
            EXPECT_EQ(ReadFileBytes(target), (Bytes{'o', 't', 'h', 'e', 'r'})) << test.what;
        } else {
            EXPECT_NO_THROW(bitmap.SaveToFile(target)) << test.what;
            EXPECT_EQ(ReadFileBytes(target), oldBytes) << test.what;
        }
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "art"),
                  (std::vector<std::string>{"new.bmp", "picture.bmp"}))
            << test.what;
    }
}

} // namespace
} // namespace kestrane::platform
