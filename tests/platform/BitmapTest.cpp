#include "platform/Bitmap.h"

#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#if !defined(_WIN32)
#include "tests/support/Unprivileged.h"
#endif

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;

Bytes StreamBytes(TMemoryStream& stream) {
    stream.Seek(0, SeekOrigin::Beginning);
    Bytes out(static_cast<std::size_t>(stream.Size()));
    stream.Read(out.data(), stream.Size());
    return out;
}

TEST(Bitmap, KeepsTheFileByteForByteThroughAStreamAndBack) {
    TempDir dir;
    // Small files are read, large ones mapped, and for very large ones the mapping is set up in
    // the background; the stream keeps its changes to the larger ones in a file beside them. All
    // must come through unchanged.
    for (const std::int32_t width : {3, 1200, 10000}) {
        const Bytes original = BitmapBuilder(width, 900)
                                   .Trailing({1, 2, 3})
                                   .Pixels([](std::int64_t x, std::int64_t row) {
                                       return static_cast<std::uint8_t>(x ^ row);
                                   })
                                   .Build();
        const std::string path = dir.Write("in.bmp", original);
        TBitmap bitmap;
        bitmap.LoadFromFile(path);
        TMemoryStream stream;
        bitmap.SaveToStream(stream);
        EXPECT_EQ(stream.Position(), stream.Size());
        EXPECT_EQ(StreamBytes(stream), original) << "width " << width;

        const Bytes patch{0xAB, 0xCD};
        stream.Seek(60, SeekOrigin::Beginning);
        stream.Write(patch.data(), 2);
        Bytes changed = original;
        changed[60] = 0xAB;
        changed[61] = 0xCD;
        stream.Seek(0, SeekOrigin::Beginning);
        bitmap.LoadFromStream(stream);
        bitmap.SaveToFile(dir.File("out.bmp"));
        EXPECT_EQ(ReadFileBytes(dir.File("out.bmp")), changed) << "width " << width;
        EXPECT_EQ(ReadFileBytes(path), original) << "the loaded file must not change";
    }
}

#if !defined(_WIN32)
// Bytes for another file go to that file's new version as the stream is written, a block at a
// time; whatever the output's name has come to lead to by the save, it gets just those bytes,
// and nothing is ever made beside the file loaded.
TEST(Bitmap, AStreamForAnotherFileWritesNothingBesideTheFileLoaded) {
    namespace fs = std::filesystem;
    const Bytes original = BitmapBuilder(1001, 97)
                               .Pixels([](std::int64_t x, std::int64_t row) {
                                   return static_cast<std::uint8_t>(x * 7 + row);
                               })
                               .Build();
    Bytes changed = original;
    for (std::size_t at = 60; at + 1 < changed.size(); at += 3001)
        changed[at] ^= 0x5A;
    const Bytes stranger(300, 9);
    enum class Meanwhile { Nothing, Made, Removed, Replaced, LinkedToInput };
    const struct {
        const char* what;
        bool existsBefore; // the output, when the stream is made
        Meanwhile meanwhile;
    } cases[] = {
        {"a new file", false, Meanwhile::Nothing},
        {"over another file", true, Meanwhile::Nothing},
        {"a new file whose name another program took", false, Meanwhile::Made},
        {"another file that was removed", true, Meanwhile::Removed},
        {"another file that was replaced", true, Meanwhile::Replaced},
        {"a name that has come to lead to the input", false, Meanwhile::LinkedToInput},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directory(dir.Path() / "in");
        fs::create_directory(dir.Path() / "out");
        const std::string input = dir.Write("in/a.bmp", original);
        const std::string output = dir.File("out/b.bmp");
        if (c.existsBefore)
            dir.Write("out/b.bmp", stranger);
        auto bitmap = std::make_unique<TBitmap>(SystemFileSystem(), 4096);
        bitmap->LoadFromFile(input);
        auto stream = std::make_unique<TMemoryStream>();
        bitmap->SaveToStream(*stream, output);
        for (std::size_t at = 60; at + 1 < changed.size(); at += 3001) {
            stream->Seek(static_cast<std::int64_t>(at), SeekOrigin::Beginning);
            stream->Write(&changed[at], 1);
        }
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "in"), std::vector<std::string>{"a.bmp"})
            << c.what << ", before the save";
        switch (c.meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::Made:
            dir.Write("out/b.bmp", stranger);
            break;
        case Meanwhile::Removed:
            fs::remove(output);
            break;
        case Meanwhile::Replaced:
            dir.Write("out/c.bmp", stranger);
            fs::rename(dir.File("out/c.bmp"), output);
            break;
        case Meanwhile::LinkedToInput:
            fs::create_symlink(input, output);
            break;
        }
        stream->Seek(0, SeekOrigin::Beginning);
        bitmap->LoadFromStream(*stream);
        EXPECT_NO_THROW(bitmap->SaveToFile(output)) << c.what;
        EXPECT_EQ(ReadFileBytes(output), changed) << c.what;
        EXPECT_EQ(ReadFileBytes(input),
                  c.meanwhile == Meanwhile::LinkedToInput ? changed : original)
            << c.what;
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "in"), std::vector<std::string>{"a.bmp"})
            << c.what;
        // Where the name came to lead elsewhere, the blocks already written wait under a name
        // of their own beside the output until the image is let go of.
        stream.reset();
        bitmap.reset();
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "out"), std::vector<std::string>{"b.bmp"})
            << c.what;
    }
}
#endif

// Where a save to the output's name could make no file, the stream's first block for it fails
// as the save would, and nothing goes beside the file loaded instead.
TEST(Bitmap, AStreamForAnOutputThatCannotBeMadeWritesNothingAnywhere) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "in");
    const Bytes original = BitmapBuilder(1001, 97).Build();
    const std::string input = dir.Write("in/a.bmp", original);
    TBitmap bitmap(SystemFileSystem(), 4096);
    bitmap.LoadFromFile(input);
    TMemoryStream stream;
    bitmap.SaveToStream(stream, dir.File("missing/b.bmp"));
    const Bytes ones(original.size() - 60, 1);
    stream.Seek(60, SeekOrigin::Beginning);
    EXPECT_THROW(stream.Write(ones.data(), static_cast<std::int64_t>(ones.size())), EFCreateError);
    EXPECT_EQ(ReadFileBytes(input), original);
    EXPECT_EQ(testing::DirectoryNames(dir.Path() / "in"), std::vector<std::string>{"a.bmp"});
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"in"});
}

// A file loaded only to be looked at (as a check does) is held without a watch and its leftovers
// stay: it is never saved over, by its own name or another, and what is written to its stream
// goes nowhere beside it. A result for another file is saved as ever.
TEST(Bitmap, AFileLoadedToBeLookedAtIsNeverSavedOver) {
    TempDir dir;
    const Bytes original = BitmapBuilder(1001, 97).Build();
    const std::string input = dir.Write("a.bmp", original);
    Bytes changed = original;
    changed.back() ^= 1;
    const struct {
        std::string savedAs;
        bool saved;
    } cases[] = {
        {input, false},
        {(dir.Path() / "." / "a.bmp").string(), false},
        {dir.File("b.bmp"), true},
    };
    for (const auto& c : cases) {
        TBitmap bitmap(SystemFileSystem(), 4096);
        bitmap.LoadFromFile(input, LoadIntent::LookAt);
        TMemoryStream stream;
        bitmap.SaveToStream(stream, c.savedAs);
        stream.Seek(static_cast<std::int64_t>(original.size()) - 1, SeekOrigin::Beginning);
        stream.Write(changed.data() + original.size() - 1, 1);
        // Two other blocks read, the changed one leaves memory: with nowhere to go.
        std::uint8_t byte = 0;
        const auto readAt = [&](std::int64_t at) {
            stream.Seek(at, SeekOrigin::Beginning);
            stream.Read(&byte, 1);
        };
        EXPECT_THROW(
            {
                readAt(0);
                readAt(4096);
            },
            Exception)
            << c.savedAs;
        TMemoryStream plain;
        plain.Write(changed.data(), static_cast<std::int64_t>(changed.size()));
        plain.Seek(0, SeekOrigin::Beginning);
        bitmap.LoadFromStream(plain);
        if (c.saved) {
            bitmap.SaveToFile(c.savedAs);
            EXPECT_EQ(ReadFileBytes(c.savedAs), changed);
        } else {
            EXPECT_THROW(bitmap.SaveToFile(c.savedAs), Exception) << c.savedAs;
        }
        EXPECT_EQ(ReadFileBytes(input), original) << c.savedAs;
        std::filesystem::remove(dir.File("b.bmp"));
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"a.bmp"});
    }
}

// Where a stream's changes for another file go is decided once the first of them leaves memory;
// a stream that outlives its image object has nobody left to decide it, and writes nowhere.
TEST(Bitmap, AStreamForAnotherFileWritesNothingOnceItsImageObjectHasGone) {
    TempDir dir;
    const Bytes original = BitmapBuilder(1001, 97).Build();
    const std::string input = dir.Write("a.bmp", original);
    TMemoryStream stream;
    {
        TBitmap bitmap(SystemFileSystem(), 4096);
        bitmap.LoadFromFile(input);
        bitmap.SaveToStream(stream, dir.File("b.bmp"));
    }
    const Bytes ones(original.size() - 60, 1);
    stream.Seek(60, SeekOrigin::Beginning);
    EXPECT_THROW(stream.Write(ones.data(), static_cast<std::int64_t>(ones.size())), Exception);
    EXPECT_EQ(ReadFileBytes(input), original);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"a.bmp"});
}

TEST(Bitmap, WritesIntoAStreamThatAlreadyHoldsBytesAtItsPosition) {
    TempDir dir;
    const Bytes original = BitmapBuilder(2, 2).Build();
    TBitmap bitmap;
    bitmap.LoadFromFile(dir.Write("a.bmp", original));
    TMemoryStream stream;
    const Bytes prefix{7, 7, 7};
    stream.Write(prefix.data(), 3);
    bitmap.SaveToStream(stream);
    Bytes expected = prefix;
    expected.insert(expected.end(), original.begin(), original.end());
    EXPECT_EQ(StreamBytes(stream), expected);
    // A load takes the bytes from the position on.
    stream.Seek(3, SeekOrigin::Beginning);
    TBitmap again;
    again.LoadFromStream(stream);
    EXPECT_EQ(again.Size(), original.size());
}

TEST(Bitmap, ChecksOnlyTheSignatureAndTheHeaderSize) {
    const auto withHeaderSize = [](std::uint32_t size) {
        Bytes bytes = BitmapBuilder(2, 2).Build();
        testing::SetField32(bytes, 14, size);
        return bytes;
    };
    const struct {
        const char* what;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {"an empty file", {}, true},
        {"a 40-byte header", withHeaderSize(40), true},
        {"a 12-byte header", withHeaderSize(12), true},
        {"a 108-byte header", withHeaderSize(108), false},
        {"a 124-byte header", withHeaderSize(124), false},
        {"no BM",
         [] {
             Bytes b = BitmapBuilder(2, 2).Build();
             b[1] = 'A';
             return b;
         }(),
         false},
        {"too short for the header size",
         {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0},
         false},
        {"nothing but the checked fields",
         {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0},
         true},
        {"a nonsense 8-bit header", BitmapBuilder(-5, 0).BitCount(8).Compression(9).Build(), true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.Write("x.bmp", c.bytes);
        TBitmap bitmap;
        if (c.valid) {
            EXPECT_NO_THROW(bitmap.LoadFromFile(path)) << c.what;
            EXPECT_EQ(bitmap.Size(), c.bytes.size()) << c.what;
        } else {
            EXPECT_THROW(bitmap.LoadFromFile(path), EInvalidGraphic) << c.what;
        }
        TMemoryStream stream;
        stream.Write(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()));
        stream.Seek(0, SeekOrigin::Beginning);
        if (c.valid)
            EXPECT_NO_THROW(bitmap.LoadFromStream(stream)) << c.what;
        else
            EXPECT_THROW(bitmap.LoadFromStream(stream), EInvalidGraphic) << c.what;
    }
}

TEST(Bitmap, CannotOpenWhatIsMissingUnreadableOrNotAFile) {
    TempDir dir;
    const std::string missing = dir.File("missing.bmp");
    try {
        TBitmap().LoadFromFile(missing);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const EFOpenError& error) {
        EXPECT_EQ(error.Message(), "Cannot open file " + missing);
    }
    EXPECT_THROW(TBitmap().LoadFromFile(dir.Path().string()), EFOpenError);
#if !defined(_WIN32)
    const std::string pipe = dir.File("pipe.bmp");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_THROW(TBitmap().LoadFromFile(pipe), EFOpenError) << "a named pipe is not a file";

    const std::string locked = dir.Write("locked.bmp", BitmapBuilder(2, 2).Build());
    chmod(dir.Path().c_str(), 0755);
    chmod(locked.c_str(), 0200);
    const int result = testing::RunUnprivileged([&] {
        try {
            TBitmap().LoadFromFile(locked);
            return 1;
        } catch (const EFOpenError&) {
            return 0;
        }
    });
    ASSERT_NE(result, -1) << "cannot run as an unprivileged user";
    EXPECT_EQ(result, 0) << "an unreadable file loaded";
#endif
}

} // namespace
} // namespace kestrane::platform
