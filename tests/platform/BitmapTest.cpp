#include "platform/Bitmap.h"

#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#if !defined(_WIN32)
#include "tests/support/Unprivileged.h"
#endif

#include <gtest/gtest.h>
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
