/*
 * Checks a growable in-memory stream through its public calls, comparing results with byte vectors
 * whose values are known in advance. Reads, writes, views and changes share one position, so a
 * test seeks before a step that must start elsewhere. The later tests hand the contents out as a
 * shared store, or take one in, and check that a change made through the stream does not reach a
 * store shared earlier.
 */
#include "platform/MemoryStream.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <vector>

namespace kestrane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values count up from first and wrap after 255, so a sequence of 1000 bytes repeats every 256.
Bytes Sequence(std::size_t size, std::uint8_t first = 0) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Rewinds first because Read starts at the current position. The caller's position is lost, so a
// test that goes on writing must seek again.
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
    // The write left the position at 10, the end, so there is nothing to read until the seek.
    EXPECT_EQ(stream.Read(buffer.data(), 5), 0);
    stream.Seek(6, SeekOrigin::Beginning);
    EXPECT_EQ(stream.Read(buffer.data(), 20), 4);
    // The fifth byte still holds the 0xEE fill, which shows that Read touched nothing beyond the 4
    // bytes it reported.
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
    // From 9, going back 50 would give -41; the position stops at 0 instead.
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
    // Straddles the end: the first byte replaces the one at 9, the second is appended at 10, and
    // the size becomes 11.
    stream.Write(patch.data(), 2);
    EXPECT_EQ(ReadAll(stream), (Bytes{0, 1, 2, 3, 0xA0, 0xA1, 6, 7, 8, 0xA0, 0xA1}));
    // A write beyond the end leaves zeros in between.
    stream.Seek(14, SeekOrigin::Beginning);
    // The size was 11, so offsets 11 to 13 become zeros and the byte lands at 14.
    stream.Write(patch.data(), 1);
    EXPECT_EQ(ReadAll(stream), (Bytes{0, 1, 2, 3, 0xA0, 0xA1, 6, 7, 8, 0xA0, 0xA1, 0, 0, 0, 0xA0}));
}

TEST(MemoryStream, GrowsAcrossManySmallWrites) {
    TMemoryStream stream;
    Bytes expected;
    for (int i = 0; i < 100000; ++i) {
        // The cast keeps the low 8 bits. As 13 is odd, the values repeat only after 256 writes, so
        // a byte lost or doubled on the way shifts the pattern and shows.
        const auto byte = static_cast<std::uint8_t>(i * 13);
        stream.Write(&byte, 1);
        expected.push_back(byte);
    }
    EXPECT_EQ(ReadAll(stream), expected);
}

// What an image object takes from a stream is left as it was by the stream's later writes.
TEST(MemoryStream, AWriteAfterSharingLeavesWhatWasSharedAlone) {
    TMemoryStream stream;
    const Bytes data = Sequence(1000);
    stream.Write(data.data(), 1000);
    const std::shared_ptr<ByteStore> shared = stream.Share();
    const std::uint8_t later = 0x77;
    // Back to the start, so that the write hits a byte the shared store also holds, rather than
    // appending.
    stream.Seek(0, SeekOrigin::Beginning);
    stream.Write(&later, 1);
    Bytes seen(1000);
    shared->Read(0, seen);
    EXPECT_EQ(seen, data);
    EXPECT_EQ(ReadAll(stream)[0], 0x77);
}

// Bytes lent in place: what is left of the stream at most, the position moved past them, and a
// change after sharing made to a copy.
TEST(MemoryStream, LendsItsBytesInPlaceAndChangesACopyOfWhatWasShared) {
    TMemoryStream stream;
    const Bytes data = Sequence(100);
    stream.Write(data.data(), 100);
    const std::shared_ptr<ByteStore> shared = stream.Share();
    stream.Seek(90, SeekOrigin::Beginning);
    Bytes seen;
    // Asks for 20 bytes at 90 of 100, so 10 are lent. The callback appends, which collects them in
    // order even if they come in more than one part.
    EXPECT_EQ(stream.View(20,
                          [&](std::span<const std::uint8_t> part) {
                              seen.insert(seen.end(), part.begin(), part.end());
                          }),
              10);
    EXPECT_EQ(seen, Sequence(10, 90));
    EXPECT_EQ(stream.Position(), 100);
    // The view left the position at the end, so no bytes are there to change.
    EXPECT_EQ(stream.Change(5, [](std::span<std::uint8_t>) { return true; }), 0);
    stream.Seek(10, SeekOrigin::Beginning);
    EXPECT_EQ(stream.Change(3,
                            [](std::span<std::uint8_t> part) {
                                std::fill(part.begin(), part.end(), 0xAB);
                                return true;
                            }),
              3);
    EXPECT_EQ(stream.Position(), 13);
    Bytes expected = data;
    std::fill(expected.begin() + 10, expected.begin() + 13, 0xAB);
    EXPECT_EQ(ReadAll(stream), expected);
    Bytes kept(100);
    shared->Read(0, kept);
    EXPECT_EQ(kept, data);
}

TEST(MemoryStream, ReadsAndWritesAnAdoptedStore) {
    // Holds 1 to 100 and no zero, so adopted bytes can't be mistaken for the zeros of the gap.
    auto store = std::make_shared<MemoryBytes>(Sequence(100, 1));
    TMemoryStream stream;
    stream.Adopt(store);
    EXPECT_EQ(stream.Size(), 100);
    const std::uint8_t byte = 5;
    stream.Seek(600000, SeekOrigin::Beginning);
    stream.Write(&byte, 1);
    const Bytes all = ReadAll(stream);
    // Stops the test on a wrong size, since the iterator ranges below rely on it.
    ASSERT_EQ(all.size(), 600001u);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 100), Sequence(100, 1));
    EXPECT_TRUE(
        std::all_of(all.begin() + 100, all.end() - 1, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(all.back(), 5);
}

} // namespace
} // namespace kestrane::platform
