/*
 * Checks palette compaction in three stages: counting pixel values, packing the entries in use to
 * the front of a new table, and rewriting pixels through the resulting index map. Expected values
 * come either from small hand-made rows or from a plain byte-at-a-time loop run beside the tested
 * call. The compaction tests first fill a UsedColors from pixels with FindUsedColors, then hand it
 * to CompactPalette with a zeroed map and output table.
 */
#include "optimizer/Palette.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrane::optimizer {
namespace {

// Gives each index from 0 to 255 a different first byte, so comparing entries shows which old
// index one came from. The casts wrap: Entry(250) is {250, 251, 252, 206}, since 200 - 250 is -50.
RGBQUAD Entry(int i) {
    return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1),
            static_cast<std::uint8_t>(i + 2), static_cast<std::uint8_t>(200 - i)};
}

std::vector<RGBQUAD> Table(int entries) {
    std::vector<RGBQUAD> table;
    for (int i = 0; i < entries; ++i)
        table.push_back(Entry(i));
    return table;
}

TEST(CountColors, TalliesEveryPixelAcrossRowsAndNothingBeyondTheRow) {
    ColorCounts counts;
    const std::vector<std::uint8_t> row{7, 3, 250, 7, 7, 0, 255, 3, 7, 7, 7, /*padding*/ 9, 9};
    CountColors(std::span(row).first(11), counts);
    // The second call must add to the first: 7 occurs six times in the eleven pixels, so 12 is
    // expected.
    CountColors(std::span(row).first(11), counts);
    EXPECT_EQ(counts[7], 12u);
    EXPECT_EQ(counts[3], 4u);
    EXPECT_EQ(counts[250], 2u);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[255], 2u);
    EXPECT_EQ(counts[9], 0u);
    EXPECT_EQ(counts[1], 0u);
}

TEST(CountColors, MatchesAPlainTallyForEveryRowLength) {
    std::mt19937 random(42);
    for (std::size_t length = 0; length < 70; ++length) {
        std::vector<std::uint8_t> row(length);
        for (auto& pixel : row)
            pixel = static_cast<std::uint8_t>(random() % 6 + 250); // wraps to 250..255, 0, 1
        std::array<std::uint64_t, 256> plain{};
        for (std::uint8_t pixel : row)
            ++plain[pixel];
        // Made anew for each length, because counts carry over from call to call.
        ColorCounts counts;
        CountColors(row, counts);
        for (std::size_t k = 0; k < 256; ++k)
            ASSERT_EQ(counts[k], plain[k]) << "length " << length << ", index " << k;
    }
}

TEST(CompactPalette, PacksUsedEntriesInTheirOldOrder) {
    UsedColors used;
    const std::vector<std::uint8_t> pixels{250, 7, 3, 7};
    FindUsedColors(pixels, used);
    const std::vector<RGBQUAD> oldPalette = Table(256);
    std::vector<RGBQUAD> newPalette(256, RGBQUAD{});
    IndexMap map{};
    // Order follows the old index, not first appearance in the pixels: 250, 7, 3, 7 gives 3, 7,
    // 250 at places 0, 1, 2.
    EXPECT_EQ(CompactPalette(used, oldPalette, newPalette, map), 3);
    EXPECT_EQ(newPalette[0], Entry(3));
    EXPECT_EQ(newPalette[1], Entry(7));
    EXPECT_EQ(newPalette[2], Entry(250)); // rgbReserved travels with the entry
    for (std::size_t k = 3; k < 256; ++k)
        ASSERT_EQ(newPalette[k], RGBQUAD{}) << k;
    EXPECT_EQ(map[3], 0);
    EXPECT_EQ(map[7], 1);
    EXPECT_EQ(map[250], 2);
    // Unused indices also read 0, so a 0 in the map does not by itself mean that an index was in
    // use.
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[100], 0);
}

TEST(CompactPalette, KeepsTwinEntriesAndIgnoresIndicesBeyondTheTable) {
    UsedColors used;
    const std::vector<std::uint8_t> pixels{1, 2, 20};
    FindUsedColors(pixels, used);
    std::vector<RGBQUAD> oldPalette = Table(16);
    oldPalette[2] = oldPalette[1]; // same colour twice: still two entries
    std::vector<RGBQUAD> newPalette(16, RGBQUAD{});
    IndexMap map{};
    EXPECT_EQ(CompactPalette(used, oldPalette, newPalette, map), 2);
    EXPECT_EQ(newPalette[0], Entry(1));
    EXPECT_EQ(newPalette[1], Entry(1));
    EXPECT_EQ(map[20], 0); // used, but names no entry: its pixels become index 0
}

// With indices 0 to 199 all in use there are no gaps to close, so the map must be the identity.
TEST(CompactPalette, LeavesAnAlreadyPackedTableInPlace) {
    UsedColors used;
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 200; ++i)
        pixels.push_back(static_cast<std::uint8_t>(i));
    FindUsedColors(pixels, used);
    const std::vector<RGBQUAD> oldPalette = Table(200);
    std::vector<RGBQUAD> newPalette(200, RGBQUAD{});
    IndexMap map{};
    EXPECT_EQ(CompactPalette(used, oldPalette, newPalette, map), 200);
    EXPECT_EQ(newPalette, oldPalette);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(map[static_cast<std::size_t>(i)], i);
}

TEST(RemapRow, RewritesEveryPixelThroughTheMapForEveryRowLength) {
    IndexMap map{};
    // As 37 is odd, all 256 results differ, and none equals its own index: 0 gives 11, 7 gives 14.
    // A skipped pixel or a remapped padding byte therefore always shows.
    for (std::size_t k = 0; k < 256; ++k)
        map[k] = static_cast<std::uint8_t>((k * 37 + 11) % 256);
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        // Three bytes past the span stand for padding; at length 0 the row is nothing else.
        std::vector<std::uint8_t> row(length + 3);
        for (auto& pixel : row)
            pixel = static_cast<std::uint8_t>(random());
        // RemapRow overwrites the row in place, so the old indices must be kept for the
        // comparison.
        const std::vector<std::uint8_t> before = row;
        RemapRow(std::span(row).first(length), map);
        for (std::size_t i = 0; i < length; ++i)
            ASSERT_EQ(row[i], map[before[i]]) << "length " << length << ", pixel " << i;
        for (std::size_t i = length; i < row.size(); ++i)
            ASSERT_EQ(row[i], before[i]) << "padding changed, length " << length;
    }
}

} // namespace
} // namespace kestrane::optimizer
