/*
 * Pins down the arithmetic and byte decoding by which a bitmap's parts are located: the padded
 * length of a row, the number of colour-table entries, and the fields of the two headers. Each
 * check feeds literal values and needs no file. The headers are decoded from hand-made byte
 * arrays, so the offsets are tested apart from any writer.
 */
#include "optimizer/BitmapLayout.h"

#include <gtest/gtest.h>

namespace kestrane::optimizer {
namespace {

TEST(RowSize, RoundsTheWidthUpToAMultipleOfFour) {
    // The widest case shows why the result is 64-bit: 2147483647 rounds up to 2147483648, one more
    // than a 32-bit signed integer holds.
    const struct {
        std::int32_t width;
        std::int64_t rowSize;
    } cases[] = {
        {1, 4}, {2, 4},     {3, 4},         {4, 4},         {5, 8},
        {8, 8}, {638, 640}, {32764, 32764}, {32765, 32768}, {INT32_MAX, std::int64_t{1} << 31}};
    for (const auto& c : cases)
        EXPECT_EQ(RowSize(c.width), c.rowSize) << "width " << c.width;
}

TEST(ColorTableSize, IsClrUsedWhenSetElseTheFullTableOfTheBitCount) {
    // A count that is set wins even at 24 bits, where 0 would mean no table. 264 is 0x108, whose
    // low byte 8 gives 256 entries.
    const struct {
        std::uint32_t clrUsed;
        std::uint16_t bitCount;
        std::int16_t entries;
    } cases[] = {
        {0, 8, 256}, {16, 8, 16},      {256, 8, 256}, {1, 8, 1}, {0, 1, 2},
        {0, 4, 16},  {0, 24, 0},       {0, 264, 256}, // only the low byte of the bit count counts
        {3, 24, 3},  {0x10010, 8, 16},                // only the low 16 bits of biClrUsed count
    };
    for (const auto& c : cases) {
        BitmapInfoHeader header{};
        header.biClrUsed = c.clrUsed;
        header.biBitCount = c.bitCount;
        EXPECT_EQ(ColorTableSize(header), c.entries)
            << "biClrUsed " << c.clrUsed << ", biBitCount " << c.bitCount;
    }
}

TEST(BitmapHeaders, DecodeLittleEndianFieldsAtTheirOffsets) {
    // Neighbouring bytes differ, so a swapped order or shifted offset shows. The last field reads
    // 0x0436, which is 1078: 14 + 40 header bytes and 256 entries of 4.
    FileHeaderBytes file{'B',  'M',  0x11, 0x22, 0x33, 0x44, 0x01,
                         0x02, 0x03, 0x04, 0x36, 0x04, 0,    0};
    const BitmapFileHeader fileHeader = BitmapFileHeader::Decode(file);
    EXPECT_EQ(fileHeader.bfType, 0x4D42);
    EXPECT_EQ(fileHeader.bfSize, 0x44332211u);
    EXPECT_EQ(fileHeader.bfReserved1, 0x0201);
    EXPECT_EQ(fileHeader.bfReserved2, 0x0403);
    EXPECT_EQ(fileHeader.bfOffBits, 1078u);

    InfoHeaderBytes info{};
    info[0] = 40;
    info[4] = 0xFF, info[5] = 0x7F;                                   // biWidth 32767
    info[8] = 0xFE, info[9] = 0xFF, info[10] = 0xFF, info[11] = 0xFF; // biHeight -2
    info[14] = 8;
    info[16] = 1;
    info[32] = 0x00, info[33] = 0x01; // biClrUsed 256
    const BitmapInfoHeader infoHeader = BitmapInfoHeader::Decode(info);
    EXPECT_EQ(infoHeader.biSize, 40u);
    EXPECT_EQ(infoHeader.biWidth, 32767);
    EXPECT_EQ(infoHeader.biHeight, -2);
    EXPECT_EQ(infoHeader.biBitCount, 8);
    EXPECT_EQ(infoHeader.biCompression, 1u);
    EXPECT_EQ(infoHeader.biClrUsed, 256u);
}

} // namespace
} // namespace kestrane::optimizer
