#include "platform/MemoryStream.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace kestrane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Sequence(std::size_t size, std::uint8_t first = 0) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

SharedBytes Shared(const Bytes& bytes) {
    auto copy = std::make_shared<Bytes>(bytes);
    return {copy, copy->data(), copy->size(), nullptr};
}

Bytes ReadAll(TMemoryStream& stream) {
    stream.Seek(0, SeekOrigin::Beginning);
    Bytes out(static_cast<std::size_t>(stream.Size()));
    stream.Read(out.data(), stream.Size());
    return out;
}

TEST(MemoryStream, ReadsAtMostWhatIsLeftAndNothingAtTheEnd) {
    TMemoryStream stream;
    const Bytes data = Sequence(10);
    EXPECT_EQ(stream.Write(data.data(), 10), 10);
    EXPECT_EQ(stream.Position(), 10);
    Bytes buffer(20, 0xEE);
    EXPECT_EQ(stream.Read(buffer.data(), 5), 0);
    stream.Seek(6, SeekOrigin::Beginning);
    EXPECT_EQ(stream.Read(buffer.data(), 20), 4);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{6, 7, 8, 9, 0xEE}));
    EXPECT_EQ(stream.Position(), 10);
    stream.Seek(100, SeekOrigin::Beginning);
    EXPECT_EQ(stream.Read(buffer.data(), 1), 0);
}

TEST(MemoryStream, SeeksFromEachOrigin) {
    TMemoryStream stream;
    const Bytes data = Sequence(10);
    stream.Write(data.data(), 10);
    EXPECT_EQ(stream.Seek(3, SeekOrigin::Beginning), 3);
    EXPECT_EQ(stream.Seek(2, SeekOrigin::Current), 5);
    EXPECT_EQ(stream.Seek(-4, SeekOrigin::Current), 1);
    EXPECT_EQ(stream.Seek(-1, SeekOrigin::End), 9);
    EXPECT_EQ(stream.Seek(-50, SeekOrigin::Current), 0);
}

TEST(MemoryStream, OverwritesInPlaceAndGrowsOnlyPastTheEnd) {
    TMemoryStream stream;
    const Bytes data = Sequence(10);
    stream.Write(data.data(), 10);
    const Bytes patch{0xA0, 0xA1};
    stream.Seek(4, SeekOrigin::Beginning);
    stream.Write(patch.data(), 2);
    EXPECT_EQ(stream.Size(), 10);
    stream.Seek(9, SeekOrigin::Beginning);
    stream.Write(patch.data(), 2);
    EXPECT_EQ(ReadAll(stream), (Bytes{0, 1, 2, 3, 0xA0, 0xA1, 6, 7, 8, 0xA0, 0xA1}));
    // A write beyond the end leaves zeros in between.
    stream.Seek(14, SeekOrigin::Beginning);
    stream.Write(patch.data(), 1);
    EXPECT_EQ(ReadAll(stream), (Bytes{0, 1, 2, 3, 0xA0, 0xA1, 6, 7, 8, 0xA0, 0xA1, 0, 0, 0, 0xA0}));
}

TEST(MemoryStream, GrowsAcrossManySmallWrites) {
    TMemoryStream stream;
    Bytes expected;
    for (int i = 0; i < 100000; ++i) {
        const auto byte = static_cast<std::uint8_t>(i * 13);
        stream.Write(&byte, 1);
        expected.push_back(byte);
    }
    EXPECT_EQ(ReadAll(stream), expected);
}

// The adopted bytes are shared, never written: the stream keeps its own copy of what it changes.
TEST(MemoryStream, WritesToAdoptedBytesNeverReachThem) {
    const std::size_t size = 3 * (256u << 10) + 1000; // several copy chunks and a partial one
    const Bytes original = Sequence(size, 1);
    const SharedBytes shared = Shared(original);
    TMemoryStream stream;
    stream.Adopt(shared);
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(size));

    Bytes expected = original;
    const Bytes patch(300000, 0x42); // straddles chunk boundaries
    stream.Seek(200000, SeekOrigin::Beginning);
    stream.Write(patch.data(), static_cast<std::int64_t>(patch.size()));
    std::copy(patch.begin(), patch.end(), expected.begin() + 200000);
    const Bytes tail{9, 9, 9, 9};
    stream.Seek(static_cast<std::int64_t>(size) - 2, SeekOrigin::Beginning);
    stream.Write(tail.data(), 4); // runs past the end of the adopted bytes
    expected.resize(size - 2);
    expected.insert(expected.end(), tail.begin(), tail.end());

    EXPECT_EQ(ReadAll(stream), expected);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), shared.data))
        << "shared bytes changed";

    // What is handed on is the stream's content; later writes to the stream do not reach it.
    stream.Seek(0, SeekOrigin::Beginning);
    const SharedBytes handed = stream.ShareFromPosition();
    ASSERT_EQ(handed.size, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), handed.data));
    const std::uint8_t later = 0x77;
    stream.Seek(0, SeekOrigin::Beginning);
    stream.Write(&later, 1);
    EXPECT_EQ(handed.data[0], expected[0]);
    EXPECT_EQ(ReadAll(stream)[0], 0x77);
}

// Told where the file it holds lies, a stream keeps what it changes of a large content in an
// unnamed file there, which it hands on with the content; where no such file can be made it
// keeps the changes in memory. Either way it reads back the same.
TEST(MemoryStream, KeepsTheChangesOfALargeContentInAnUnnamedFileWhereOneCanBeMade) {
    testing::TempDir dir;
    const std::size_t size = 5 * (256u << 10) + 123;
    const Bytes original = Sequence(size, 3);
    for (const bool fileBeside : {true, false}) {
        const SharedBytes shared = Shared(original);
        TMemoryStream stream;
        stream.Adopt(shared, fileBeside ? dir.Path().string() : "/nonexistent-directory");

        Bytes expected = original;
        // Rows rewritten in turn, as the optimizer does, one of them with the bytes it held; then
        // an earlier stretch again, and a write past the end.
        Bytes row(7001);
        for (std::size_t at = 1000; at + row.size() <= size; at += row.size() + 9000) {
            std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(at), row.size(),
                        row.begin());
            if (at != 1000)
                std::transform(row.begin(), row.end(), row.begin(),
                               [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
            stream.Seek(static_cast<std::int64_t>(at), SeekOrigin::Beginning);
            stream.Write(row.data(), static_cast<std::int64_t>(row.size()));
            std::copy(row.begin(), row.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        }
        const Bytes again(400000, 0x5A);
        stream.Seek(20000, SeekOrigin::Beginning);
        stream.Write(again.data(), static_cast<std::int64_t>(again.size()));
        std::copy(again.begin(), again.end(), expected.begin() + 20000);
        const Bytes tail{1, 2, 3, 4, 5, 6};
        stream.Seek(static_cast<std::int64_t>(size) - 2, SeekOrigin::Beginning);
        stream.Write(tail.data(), static_cast<std::int64_t>(tail.size()));
        expected.resize(size - 2);
        expected.insert(expected.end(), tail.begin(), tail.end());

        EXPECT_EQ(ReadAll(stream), expected) << fileBeside;
        EXPECT_TRUE(std::equal(original.begin(), original.end(), shared.data)) << fileBeside;
        stream.Seek(0, SeekOrigin::Beginning);
        const SharedBytes handed = stream.ShareFromPosition();
        ASSERT_EQ(handed.size, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), handed.data)) << fileBeside;
        EXPECT_EQ(handed.file != nullptr, fileBeside);
        EXPECT_TRUE(testing::DirectoryNames(dir.Path()).empty()) << "the file has no name";
    }
}

TEST(MemoryStream, ReadsZerosInAGapLeftBeyondAdoptedBytes) {
    const Bytes original = Sequence(100, 1);
    TMemoryStream stream;
    stream.Adopt(Shared(original));
    const std::uint8_t byte = 5;
    stream.Seek(600000, SeekOrigin::Beginning);
    stream.Write(&byte, 1);
    const Bytes all = ReadAll(stream);
    ASSERT_EQ(all.size(), 600001u);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), all.begin()));
    EXPECT_TRUE(
        std::all_of(all.begin() + 100, all.end() - 1, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(all.back(), 5);
}

TEST(MemoryStream, SharesFromThePositionWithoutACopyWhenNothingWasWritten) {
    const Bytes original = Sequence(1000);
    const SharedBytes shared = Shared(original);
    TMemoryStream stream;
    stream.Adopt(shared);
    Bytes same(10);
    std::copy(original.begin() + 20, original.begin() + 30, same.begin());
    stream.Seek(20, SeekOrigin::Beginning);
    stream.Write(same.data(), 10); // the bytes that are there already
    stream.Seek(10, SeekOrigin::Beginning);
    const SharedBytes handed = stream.ShareFromPosition();
    EXPECT_EQ(handed.data, shared.data + 10);
    EXPECT_EQ(handed.size, 990u);
}

} // namespace
} // namespace kestrane::platform
