#include "platform/FileImage.h"

#include "platform/NewVersion.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>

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
    explicit ImageOfFile(const std::string& path)
        : held(HeldFile::Open(SystemFileSystem(), path)),
          version(std::make_shared<NewVersion>(held)), image(held, Block) {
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

} // namespace
} // namespace kestrane::platform
