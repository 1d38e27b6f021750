// The Win32 file layer on a real Windows file system (Wine's, here): what holding a file keeps
// other programs from doing, what makes two names the same file, and a save whose every call
// fails in turn, through a file system that the test has a hand on.

#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/HeldFile.h"
#include "platform/MemoryStream.h"
#include "platform/SaveNames.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/ScriptedFileSystem.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <windows.h>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::PathOf;
using testing::ReadFileBytes;
using testing::ScriptedFileSystem;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t BlockSize = 4096;

TEST(WindowsFile, AHeldFileCanBeReadByOthersButNotWrittenRenamedOrRemoved) {
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", BitmapBuilder(4, 4).Build());
    const std::wstring wide = PathOf(path).wstring();
    const std::wstring moved = (dir.Path() / L"moved.bmp").wstring();
    {
        const std::shared_ptr<HeldFile> held = HeldFile::Open(SystemFileSystem(), path);
        // The writer itself shares reading and writing, so the refusal comes from what the held
        // handle shares. Deleting and renaming need delete access, which it withholds as well.
        const HANDLE writer =
            CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(DeleteFileW(wide.c_str()));
        EXPECT_FALSE(MoveFileExW(wide.c_str(), moved.c_str(), 0));
        EXPECT_FALSE(
            MoveFileExW(dir.Path().wstring().c_str(), (dir.Path().wstring() + L"-2").c_str(), 0))
            << "the directory of a held file was renamed";
        // Sharing only reading, this open would fail if the held handle had write access; that it
        // succeeds shows the file is held for reading alone.
        const HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        CloseHandle(reader);
    }
    // Let go of, it is anybody's again.
    EXPECT_TRUE(MoveFileExW(wide.c_str(), moved.c_str(), 0));
}

TEST(WindowsFile, TwoNamesAreOneFileWhenVolumeAndFileIndexAgree) {
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", BitmapBuilder(4, 4).Build());
    // Same bytes, different file: identity must not be judged by content.
    const std::string copy = dir.Write("copy.bmp", ReadFileBytes(path));
    const std::string link = dir.File("link.bmp");
    ASSERT_TRUE(CreateHardLinkW(PathOf(link).c_str(), PathOf(path).c_str(), nullptr));
    FileSystem& system = SystemFileSystem();
    FileStatus original, linked, copied;
    // Looked at after the link is made, so that the link count is already 2; the copy adds nothing
    // to it.
    ASSERT_EQ(system.StatusAt(AT_FDCWD, path, original), 0);
    ASSERT_EQ(system.StatusAt(AT_FDCWD, link, linked), 0);
    ASSERT_EQ(system.StatusAt(AT_FDCWD, copy, copied), 0);
    EXPECT_TRUE(original.SameFile(linked));
    EXPECT_FALSE(original.SameFile(copied));
    EXPECT_TRUE(original.IsRegular());
    EXPECT_EQ(original.links, 2u);
    EXPECT_EQ(original.size, static_cast<std::int64_t>(ReadFileBytes(path).size()));
}

TEST(WindowsFile, SavesUnderAnotherNameANewFileOrOverAnExistingOne) {
    TempDir dir;
    const Bytes picture = BitmapBuilder(5, 3).Build();
    const std::string source = dir.Write("source.bmp", picture);
    const std::string existing = dir.Write("existing.bmp", BitmapBuilder(2, 2).Build());
    // Hidden, so that the save over it can be seen to carry the old file's attributes across to
    // the new content.
    SetFileAttributesW(PathOf(existing).c_str(), FILE_ATTRIBUTE_HIDDEN);
    TBitmap bitmap;
    bitmap.LoadFromFile(source);
    bitmap.SaveToFile(dir.File("new.bmp"));
    EXPECT_EQ(ReadFileBytes(dir.File("new.bmp")), picture);
    bitmap.SaveToFile(existing);
    EXPECT_EQ(ReadFileBytes(existing), picture);
    EXPECT_NE(GetFileAttributesW(PathOf(existing).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    fs::create_directory(dir.Path() / "folder");
    EXPECT_THROW(bitmap.SaveToFile(dir.File("folder")), EFCreateError);
    EXPECT_THROW(bitmap.SaveToFile(dir.File("nowhere\\picture.bmp")), EFCreateError);
    // Neither the refused saves nor the successful ones may leave a working file behind, under any
    // name.
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"existing.bmp", "folder", "new.bmp", "source.bmp"}));
}

// A new file's unfinished version, left by an interrupted run under the name made from the
// file's, is removed by the next save to that name; one still open, another run's save under
// way, stays, and the save takes a name of its own.
TEST(WindowsFile, ANewFilesVersionLeftByAnInterruptedRunIsRemovedByTheNextSave) {
    TempDir dir;
    const Bytes picture = BitmapBuilder(5, 3).Build();
    const std::string source = dir.Write("source.bmp", picture);
    // Planted as an interrupted run would leave it: the right name, and content cut off after
    // three bytes.
    const std::string left = dir.Write(PendingNameFor("new.bmp"), {'B', 'M', 1});
    TBitmap bitmap;
    bitmap.LoadFromFile(source);
    bitmap.SaveToFile(dir.File("new.bmp"));
    EXPECT_EQ(ReadFileBytes(dir.File("new.bmp")), picture);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"new.bmp", "source.bmp"}));

    const std::string held = dir.Write(PendingNameFor("fresh.bmp"), {'B', 'M', 2});
    // Stands for the other run. It shares only reading, so the file can be neither written nor
    // deleted until the handle is closed, which must wait until the save is over.
    const HANDLE saving =
        CreateFileW(PathOf(held).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(saving, INVALID_HANDLE_VALUE);
    EXPECT_NO_THROW(bitmap.SaveToFile(dir.File("fresh.bmp")));
    CloseHandle(saving);
    EXPECT_EQ(ReadFileBytes(dir.File("fresh.bmp")), picture);
    EXPECT_EQ(ReadFileBytes(held), (Bytes{'B', 'M', 2}));
}

// What an interrupted save leaves beside the file is the new version under the save's own name,
// never the only copy of anything: whatever it holds, the next run removes it and goes on. One
// that is open belongs to another run's save under way, and stays.
TEST(WindowsFile, ANewVersionLeftBesideTheFileIsRemovedUnlessInUse) {
    TempDir dir;
    const Bytes picture = BitmapBuilder(5, 3).Build();
    const std::string path = dir.Write("picture.bmp", picture);
    FileStatus status;
    ASSERT_EQ(SystemFileSystem().StatusAt(AT_FDCWD, path, status), 0);
    char name[32];
    // The name follows the file's index, not the picture's own name: index 0x1a2b gives
    // `.kestrane-0000000000001a2b`. Those 26 characters and the terminator fit the 32 bytes.
    std::snprintf(name, sizeof name, ".kestrane-%016llx",
                  static_cast<unsigned long long>(status.inode));
    const std::string beside = dir.File(name);

    Bytes other = picture;
    other.back() ^= 1;
    // A version equal to the file, one that differs in its last byte and an empty one all go, so
    // the content does not decide. Loading alone is enough to remove them.
    for (const Bytes& left : {picture, other, Bytes{}}) {
        testing::WriteFileBytes(beside, left);
        EXPECT_NO_THROW(TBitmap().LoadFromFile(path));
        EXPECT_FALSE(fs::exists(PathOf(beside))) << left.size() << " bytes stayed";
    }
    testing::WriteFileBytes(beside, other);
    // Nothing is removed by a look that writes nothing.
    EXPECT_NO_THROW(TBitmap().LoadFromFile(path, LoadIntent::LookAt));
    EXPECT_EQ(ReadFileBytes(beside), other);

    const HANDLE saving =
        CreateFileW(PathOf(beside).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(saving, INVALID_HANDLE_VALUE);
    TBitmap bitmap;
    // The load leaves a version in use alone and does not fail over it; only the save, which needs
    // that name, does.
    EXPECT_NO_THROW(bitmap.LoadFromFile(path));
    // Sends the picture through a stream with byte 54, the first after a 14-byte file header and a
    // 40-byte info header, set to 0x42. The stream is rewound before loading, which would
    // otherwise start at byte 55.
    const auto save = [&] {
        TMemoryStream stream;
        bitmap.SaveToStream(stream);
        const std::uint8_t blue = 0x42;
        stream.Seek(54, SeekOrigin::Beginning);
        stream.Write(&blue, 1);
        stream.Seek(0, SeekOrigin::Beginning);
        bitmap.LoadFromStream(stream);
        bitmap.SaveToFile(path);
    };
    EXPECT_THROW(save(), EFCreateError) << "the other save's name was taken";
    CloseHandle(saving);
    EXPECT_EQ(ReadFileBytes(path), picture);
    EXPECT_EQ(ReadFileBytes(beside), other);
}

// How a save ended.
enum class End { Saved, CannotCreate, InUse, WriteError, ReadError, Changed };

// Runs a whole load, edit and save with the file system made to fail. Each round goes Reset, Save,
// Check: Reset lays down the old picture and sets the path, Save reports how it ended, and Check
// uses that to decide which of the two pictures must be on disk.
class WindowsSaveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // The height is 3 * 4096 / 64 = 192 rows. Even at one byte a pixel, 61 * 192 = 11712
        // bytes, so the pixels alone run into a third block.
        oldBytes = BitmapBuilder(61, static_cast<std::int32_t>(3 * BlockSize / 64))
                       .Padding(3)
                       .Pixels([](std::int64_t x, std::int64_t row) {
                           return static_cast<std::uint8_t>((x + row) % 5 * 40 + 3);
                       })
                       .Build();
        newBytes = oldBytes;
        // XOR with 0x5A changes every byte it meets, so a file holding part old and part new
        // matches neither picture. The first 54 bytes and the size stay, so the result still
        // loads.
        for (std::size_t at = 54; at < newBytes.size(); ++at)
            newBytes[at] = static_cast<std::uint8_t>(newBytes[at] ^ 0x5A);
    }

    void Reset() {
        // Also clears whatever the last round left; on the first round there is nothing to remove,
        // which is not an error.
        fs::remove_all(dir.Path() / "art");
        fs::create_directory(dir.Path() / "art");
        path = testing::TextOf(dir.Path() / "art" / "picture.bmp");
        testing::WriteFileBytes(path, oldBytes);
        // Kept by the replacing: a hidden file stays hidden.
        SetFileAttributesW(PathOf(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
    }

    // Loads the picture, rewrites it through the stream as the optimizer does and saves it, the
    // calls after the load going through `faults`.
    End Save(ScriptedFileSystem& system, std::string& message) {
        // Compared with the count after the inner block, by which time the bitmap and the stream
        // have been destroyed, whether the save succeeded or threw.
        const DWORD handlesBefore = Handles();
        message.clear();
        End end = End::Saved;
        {
            // Held back while the picture loads and put back once `start` is known, so that these
            // faults hit only the edit and the save. The `take` hook is not held back.
            auto faults = std::move(system.before);
            TBitmap bitmap(system, BlockSize);
            TMemoryStream stream;
            bitmap.LoadFromFile(path);
            bitmap.SaveToStream(stream);
            start = system.calls.size();
            system.before = std::move(faults);
            try {
                stream.Seek(54, SeekOrigin::Beginning);
                // Rewrites everything past the first 54 bytes in pieces of 64, the last one
                // shorter when the rest is not a multiple of 64.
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
            } catch (const EFileInUse& error) {
                end = End::InUse;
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
        EXPECT_EQ(Handles(), handlesBefore) << "a handle was left open";
        return end;
    }

    void Check(End end, const std::string& message, const std::string& what) {
        EXPECT_EQ(ReadFileBytes(path), end == End::Saved ? newBytes : oldBytes)
            << what << ": " << message;
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "art"),
                  std::vector<std::string>{"picture.bmp"})
            << what;
        const DWORD attributes = GetFileAttributesW(PathOf(path).c_str());
        EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << what;
    }

    static DWORD Handles() {
        DWORD count = 0;
        GetProcessHandleCount(GetCurrentProcess(), &count);
        return count;
    }

    TempDir dir;
    Bytes oldBytes;
    Bytes newBytes;
    std::string path;
    // Index, in the scripted system's calls, of the first one made after the load; set by Save.
    std::size_t start = 0;
};

TEST_F(WindowsSaveFaults, EveryCallThatFailsLeavesTheOldPictureOrTheNewOne) {
    Reset();
    ScriptedFileSystem clean;
    std::string message;
    ASSERT_EQ(Save(clean, message), End::Saved) << message;
    Check(End::Saved, message, "no call failing");
    // The calls of a clean run, without those of the load, become the list of points to fail.
    // Reset restores the same starting state each time, so a later run is expected to make the
    // same calls up to the one that fails.
    const std::vector<std::string> calls(clean.calls.begin() + start, clean.calls.end());
    // The new file takes the name by ReplaceFileW, which keeps the old one's attributes.
    ASSERT_NE(std::find(calls.begin(), calls.end(), "Replace"), calls.end());
    for (std::size_t point = 0; point < calls.size(); ++point) {
        for (const int error : {EIO, ENOSPC, EACCES, EBUSY}) {
            const std::string what = "call " + std::to_string(point) + " (" + calls[point] +
                                     ") failing with errno " + std::to_string(error);
            Reset();
            ScriptedFileSystem failing;
            std::optional<std::size_t> first;
            failing.before = [&](const std::string&, std::size_t index) -> std::optional<int> {
                if (!first)
                    first = index;
                // Counts from the first call after the load: if that had index 12, point 3 fails
                // call 15 alone, and the calls that clean up after it go through.
                return index - *first == point ? std::optional<int>(error) : std::nullopt;
            };
            const End end = Save(failing, message);
            // Only a failing close, which has let go all the same, leaves the save done; and a
            // failing look at which file the name saved to leads to, after which the name is
            // followed anew.
            if (calls[point] != "Close" && calls[point] != "StatusOfPath") {
                EXPECT_NE(end, End::Saved) << what;
            }
            // Checked even for the calls whose failure may leave the save done, since `end` says
            // which picture to expect.
            Check(end, message, what);
        }
    }
}

TEST_F(WindowsSaveFaults, ADiskThatFillsUpLeavesTheOldPicture) {
    // No room, a single byte, just short of a block, a whole block, partway into the third block,
    // and all but the last byte of the picture, whose new version is as long as the old.
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, BlockSize - 1, BlockSize,
                                   2 * BlockSize + 7, oldBytes.size() - 1}) {
        const std::string what = "full after " + std::to_string(room) + " bytes";
        Reset();
        std::size_t taken = 0;
        ScriptedFileSystem system;
        system.take = [&](const std::string&, std::size_t size) -> std::optional<ssize_t> {
            if (taken == room) {
                errno = ENOSPC;
                return -1;
            }
            // Takes what still fits, as a filling disk does: with room for 4095, a write of 4096
            // gets 4095 and the next one fails with ENOSPC. `taken` never passes `room`, so the
            // subtraction cannot wrap.
            const std::size_t now = std::min(size, room - taken);
            taken += now;
            return static_cast<ssize_t>(now);
        };
        std::string message;
        EXPECT_EQ(Save(system, message), End::WriteError) << what;
        Check(End::WriteError, message, what);
    }
}

} // namespace
} // namespace kestrane::platform
