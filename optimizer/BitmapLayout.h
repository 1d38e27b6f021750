#pragma once

// The BMP file image as the optimizer reads and rewrites it: a 14-byte file header, a 40-byte
// info header, a colour table of 4-byte entries, then the pixel rows, one byte per pixel, each
// padded to a multiple of 4 bytes. All fields are little-endian.

#include <array>
#include <cstdint>
#include <span>

namespace kestrane::optimizer {

inline constexpr std::int64_t FileHeaderSize = 14;
inline constexpr std::int64_t InfoHeaderSize = 40;
inline constexpr std::int64_t ColorTableOffset = FileHeaderSize + InfoHeaderSize; // 54
inline constexpr std::int64_t ColorTableEntrySize = 4;
inline constexpr std::uint32_t BI_RGB = 0;

using FileHeaderBytes = std::array<std::uint8_t, FileHeaderSize>;
using InfoHeaderBytes = std::array<std::uint8_t, InfoHeaderSize>;

// BITMAPFILEHEADER. The optimizer writes the header back as the very bytes it read; these fields
// are only looked at.
struct BitmapFileHeader {
    std::uint16_t bfType;      //  0: "BM"
    std::uint32_t bfSize;      //  2: carried, never consulted
    std::uint16_t bfReserved1; //  6: carried
    std::uint16_t bfReserved2; //  8: carried
    std::uint32_t bfOffBits;   // 10: where the pixel rows begin

    static BitmapFileHeader Decode(const FileHeaderBytes& bytes);
};

// BITMAPINFOHEADER, likewise only looked at.
struct BitmapInfoHeader {
    std::uint32_t biSize;         //  0: 40 for this header
    std::int32_t biWidth;         //  4: pixels per row
    std::int32_t biHeight;        //  8: rows; negative when the top row is stored first
    std::uint16_t biPlanes;       // 12: carried
    std::uint16_t biBitCount;     // 14: 8 for 256 colours
    std::uint32_t biCompression;  // 16: BI_RGB for uncompressed rows
    std::uint32_t biSizeImage;    // 20: carried; the rows' length follows from height and RowSize
    std::int32_t biXPelsPerMeter; // 24: carried
    std::int32_t biYPelsPerMeter; // 28: carried
    std::uint32_t biClrUsed;      // 32: entries of the colour table, 0 for the full table
    std::uint32_t biClrImportant; // 36: carried

    static BitmapInfoHeader Decode(const InfoHeaderBytes& bytes);
};

// Entries of the colour table: biClrUsed when it is set, else the full table for the bit count
// (2, 16 or 256), else 0.
std::int16_t ColorTableSize(const BitmapInfoHeader& header);

// Bytes per stored pixel row: biWidth rounded up to a multiple of 4. Wide enough for any width.
constexpr std::int64_t RowSize(std::int32_t biWidth) {
    return ((std::int64_t{biWidth} + 3) >> 2) << 2;
}

} // namespace kestrane::optimizer
