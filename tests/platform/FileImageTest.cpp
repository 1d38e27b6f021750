#include "platform/FileImage.h"

#include "platform/Exceptions.h"
#include "platform/NewVersion.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace kestrane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ReadFileBytes;
using testing::TempDir;

constexpr std::size_t Block = 4096;

Bytes Random(std::size_t size, std::mt19937& random) {
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// As the file layer sees it, on every system: which file, and when it was last written to.
FileStatus Status(const std::string& path) {
    FileStatus status;
    EXPECT_EQ(SystemFileSystem().StatusAt(AT_FDCWD, path, status), 0);
    return status;
}

// An image of a file whose changes go beside it, for a save over it.
struct ImageOfFile {
    explicit ImageOfFile(const std::string& path, FileSystem& system = SystemFileSystem())
        : held(HeldFile::Open(system, path)), version(std::make_shared<NewVersion>(held)),
          image(held, Block) {
        image.SendChangesTo(version);
    }
    bool Save() { return version->SaveOverOriginal(image); }

    std::shared_ptr<HeldFile> held;
    std::shared_ptr<NewVersion> version;
    FileImage image; // last: its writing thread ends before the new version
};

// Random writes, some of them of the bytes already there, reads and growth, checked against a
// plain copy; then the save, whose file must be that copy.
TEST(FileImage, ReadsBackWhatWasWrittenAndSavesExactlyThat) {
    std::mt19937 random(7);
    for (const std::size_t size : {std::size_t{100}, 5 * Block + 123, 9 * Block}) {
        TempDir dir;
        Bytes expected = Random(size, random);
        const std::string path = dir.Write("picture.bmp", expected);
        ImageOfFile file(path);
        FileImage& image = file.image;
        for (int step = 0; step < 300; ++step) {
            const std::size_t at = random() % (expected.size() + Block / 2);
            const std::size_t length = 1 + random() % (2 * Block);
            if (step % 3 == 0 && at < expected.size()) {
                Bytes out(std::min(length, expected.size() - at));
                image.Read(static_cast<std::int64_t>(at), out);
                ASSERT_EQ(out, Bytes(expected.begin() + at, expected.begin() + at + out.size()))
                    << "step " << step;
                continue;
            }
            Bytes in = step % 5 == 0 && at + length <= expected.size()
                           ? Bytes(expected.begin() + at, expected.begin() + at + length)
                           : Random(length, random);
            image.Write(static_cast<std::int64_t>(at), in);
            if (at + length > expected.size())
                expected.resize(at + length);
            std::copy(in.begin(), in.end(), expected.begin() + at);
            ASSERT_EQ(image.Size(), static_cast<std::int64_t>(expected.size()));
        }
#if !defined(KESTRANE_PORTABLE_POSIX) && !defined(_WIN32)
        // Without unnamed files they wait under a temporary name.
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"})
            << "the changes have no name before the save";
#endif
        EXPECT_TRUE(file.Save());
        EXPECT_EQ(ReadFileBytes(path), expected) << size;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
    }
}

TEST(FileImage, BytesWrittenBackAsTheyWereAreNotSaved) {
    std::mt19937 random(9);
    TempDir dir;
    const Bytes original = Random(3 * Block + 10, random);
    const std::string path = dir.Write("picture.bmp", original);
    const FileStatus before = Status(path);
    ImageOfFile file(path);
    FileImage& image = file.image;
    for (std::size_t at = 0; at < original.size(); at += 1000) {
        const std::size_t length = std::min<std::size_t>(1000, original.size() - at);
        image.Write(static_cast<std::int64_t>(at), {original.data() + at, length});
    }
    EXPECT_FALSE(file.Save());
    const FileStatus after = Status(path);
    EXPECT_TRUE(after.SameFile(before));
    EXPECT_EQ(after.modified, before.modified);
    EXPECT_EQ(after.changed, before.changed);
    EXPECT_EQ(ReadFileBytes(path), original);
}

// Bytes lent in place across blocks: the pieces end at block ends, a piece whose change says it
// changed nothing is not saved, and one that did is.
TEST(FileImage, LendsItsBlocksAndSavesOnlyThePiecesChanged) {
    std::mt19937 random(11);
    TempDir dir;
    const Bytes original = Random(3 * Block + 10, random);
    const std::string path = dir.Write("picture.bmp", original);
    const FileStatus before = Status(path);
    {
        ImageOfFile file(path);
        FileImage& image = file.image;
        Bytes seen;
        std::vector<std::size_t> pieces;
        image.View(100, 2 * Block, [&](std::span<const std::uint8_t> part) {
            seen.insert(seen.end(), part.begin(), part.end());
            pieces.push_back(part.size());
        });
        EXPECT_EQ(seen, Bytes(original.begin() + 100, original.begin() + 100 + 2 * Block));
        EXPECT_EQ(pieces, (std::vector<std::size_t>{Block - 100, Block, 100}));
        image.Change(0, original.size(), [](std::span<std::uint8_t>) { return false; });
        EXPECT_FALSE(file.Save());
        EXPECT_EQ(Status(path).inode, before.inode);
    }
    ImageOfFile file(path);
    FileImage& image = file.image;
    Bytes expected = original;
    image.Change(2 * Block - 1, 2, [](std::span<std::uint8_t> part) {
        part[0] ^= 0xFF;
        return true;
    });
    // Two pieces, one in each block, each with its first byte flipped.
    expected[2 * Block - 1] ^= 0xFF;
    expected[2 * Block] ^= 0xFF;
    EXPECT_TRUE(file.Save());
    EXPECT_EQ(ReadFileBytes(path), expected);
}

// Looked at on several threads, every byte of the stretch is seen once, as the file has it,
// whichever thread reads which block; an image already written to hands over its own bytes, in
// order, on the calling thread.
TEST(FileImage, ThreadsLookingAtOnceSeeEveryByteOnce) {
    std::mt19937 random(13);
    TempDir dir;
    const Bytes original = Random(37 * Block + 123, random);
    const std::string path = dir.Write("picture.bmp", original);
    struct Case {
        const char* what;
        std::int64_t at;
        std::size_t size;
        unsigned threads;
        bool written; // a byte written before the look, in the stretch
    };
    const Case cases[] = {
        {"whole file, one thread", 0, original.size(), 1, false},
        {"whole file, two threads", 0, original.size(), 2, false},
        {"mid-block to mid-block, seven threads", 1000, 30 * Block + 7, 7, false},
        {"more threads than blocks", Block, 4 * Block, 16, false},
        {"two blocks", 10, Block + 5, 4, false},
        {"last byte", static_cast<std::int64_t>(original.size()) - 1, 1, 4, false},
        {"written to first", 2000, 20 * Block, 4, true},
    };
    for (const Case& test : cases) {
        ImageOfFile file(path);
        FileImage& image = file.image;
        Bytes expected(original.begin() + test.at, original.begin() + test.at + test.size);
        if (test.written) {
            const std::uint8_t changed = static_cast<std::uint8_t>(~original[5 * Block]);
            image.Write(5 * Block, {&changed, 1});
            expected[5 * Block - test.at] = changed;
        }
        std::mutex mutex;
        Bytes seen(test.size);
        std::vector<int> times(test.size, 0);
        std::set<unsigned> threads;
        std::vector<std::int64_t> starts;
        image.ViewInParallel(
            test.at, test.size, test.threads,
            [&](unsigned thread, std::int64_t at, std::span<const std::uint8_t> part) {
                const std::lock_guard lock(mutex);
                threads.insert(thread);
                starts.push_back(at);
                for (std::size_t i = 0; i < part.size(); ++i) {
                    seen[at - test.at + i] = part[i];
                    ++times[at - test.at + i];
                }
            });
        EXPECT_EQ(seen, expected) << test.what;
        EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](int n) { return n == 1; }))
            << test.what;
        EXPECT_LT(*threads.rbegin(), test.threads) << test.what;
        if (test.written || test.threads == 1) {
            EXPECT_EQ(threads, std::set<unsigned>{0}) << test.what;
            EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end())) << test.what;
        }
    }
}

// The system's file system, but mapping no file for writing where told so; else taken for one kept
// in memory wherever the test's files are, so that they are written through windows.
class NoWindows final : public FileSystem {
public:
    bool refuse = false;
    bool InMemory(int) override { return !refuse; }
    void* MapForWriting(int fd, std::int64_t offset, std::size_t size) override {
        if (refuse) {
            errno = ENODEV;
            return nullptr;
        }
        return FileSystem::MapForWriting(fd, offset, size);
    }
};

// Changed on several threads, the blocks they change go to the replacement, through windows onto
// it or, where the system maps none, by writes; whichever way, the saved file has every change
// and only those, and a change of nothing saves nothing.
TEST(FileImage, ThreadsChangingAtOnceSaveEveryChangeAndNothingElse) {
    std::mt19937 random(19);
    const Bytes original = Random(37 * Block + 123, random);
    for (const bool windows : {true, false})
        for (const unsigned threads : {1u, 4u})
            for (const bool changes : {true, false}) {
                const std::string what = std::string(windows ? "windows" : "writes") + ", " +
                                         std::to_string(threads) + " threads" +
                                         (changes ? "" : ", no change");
                TempDir dir;
                const std::string path = dir.Write("picture.bmp", original);
                const FileStatus before = Status(path);
                NoWindows system;
                system.refuse = !windows;
                ImageOfFile file(path, system);
                FileImage& image = file.image;
                // A byte of the first block written first, as a header is.
                Bytes expected = original;
                const std::uint8_t header = static_cast<std::uint8_t>(~original[3]);
                if (changes) {
                    image.Write(3, {&header, 1});
                    expected[3] = header;
                }
                // Every byte of every third block from the middle of the first one is flipped.
                const std::int64_t from = Block / 2;
                std::mutex mutex;
                std::set<unsigned> seen;
                image.ChangeInParallel(
                    from, original.size() - from, threads,
                    [&](unsigned thread, std::int64_t at, std::span<std::uint8_t> part) {
                        {
                            const std::lock_guard lock(mutex);
                            seen.insert(thread);
                        }
                        if (!changes || at / Block % 3 != 0)
                            return false;
                        for (std::uint8_t& byte : part)
                            byte = static_cast<std::uint8_t>(~byte);
                        return true;
                    });
                if (changes)
                    for (std::size_t i = from; i < expected.size(); ++i)
                        if (i / Block % 3 == 0)
                            expected[i] = static_cast<std::uint8_t>(~expected[i]);
                EXPECT_LT(*seen.rbegin(), threads) << what;
                EXPECT_EQ(file.Save(), changes) << what;
                EXPECT_EQ(ReadFileBytes(path), expected) << what;
                if (!changes) {
                    EXPECT_EQ(Status(path).inode, before.inode) << what;
                }
                EXPECT_EQ(testing::DirectoryNames(dir.Path()),
                          std::vector<std::string>{"picture.bmp"})
                    << what;
            }
}

#if !defined(_WIN32)
// Another program cuts the file short while the threads read it, to look at its bytes or to
// change them: the work ends in the refusal a short read gives, on the calling thread, with no
// thread left reading, and the file as the other program left it.
TEST(FileImage, AFileCutShortWhileThreadsReadItIsAChangedFile) {
    std::mt19937 random(17);
    const std::size_t size = 37 * Block + 123;
    for (const bool changing : {false, true})
        for (const std::size_t cut : {std::size_t{0}, 18 * Block, 18 * Block + 1, size - 1}) {
            const std::string what =
                std::string(changing ? "changing" : "looking") + ", cut to " + std::to_string(cut);
            TempDir dir;
            const std::string path = dir.Write("picture.bmp", Random(size, random));
            // Gone before the directory is looked at, as a failed save's are: a system without
            // unnamed files names the new version from the start.
            auto file = std::make_unique<ImageOfFile>(path);
            FileImage& image = file->image;
            std::atomic<bool> done{false};
            std::once_flag once;
            std::atomic<int> parts{0};
            const auto cutOnce = [&] {
                ++parts;
                std::call_once(once, [&] {
                    const std::string command =
                        "truncate -s " + std::to_string(cut) + " '" + path + "'";
                    ASSERT_EQ(std::system(command.c_str()), 0);
                    done = true;
                });
                // No other thread goes on before the file is cut: all but one block at most per
                // thread is read after it.
                while (!done)
                    std::this_thread::yield();
            };
            if (changing)
                EXPECT_THROW(image.ChangeInParallel(
                                 0, size, 4,
                                 [&](unsigned, std::int64_t, std::span<std::uint8_t> part) {
                                     cutOnce();
                                     part[0] ^= 1;
                                     return true;
                                 }),
                             EFileChanged)
                    << what;
            else
                EXPECT_THROW(
                    image.ViewInParallel(
                        0, size, 4,
                        [&](unsigned, std::int64_t, std::span<const std::uint8_t>) { cutOnce(); }),
                    EFileChanged)
                    << what;
            EXPECT_LT(parts.load(), 38) << what;
            file.reset();
            EXPECT_EQ(std::filesystem::file_size(path), cut) << what;
            EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"})
                << what;
        }
}
#endif

} // namespace
} // namespace kestrane::platform
