/*
 * Turns the raw bytes of a bitmap's two headers into structs, reading little-endian fields at
 * fixed offsets, and derives from the info header how many entries the colour table has.
 */
#include "optimizer/BitmapLayout.h"

namespace kestrane::optimizer {

namespace {

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Each byte is widened to unsigned before its shift, so that a top byte of 0x80 or more never
    // lands in a sign bit.
    return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
           std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

std::int32_t ReadSigned32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The bytes FC FF FF FF become -4, the way a top-down bitmap stores its height.
    return static_cast<std::int32_t>(Read32(bytes, offset));
}

} // namespace

BitmapFileHeader BitmapFileHeader::Decode(const FileHeaderBytes& bytes) {
    return {
        .bfType = Read16(bytes, 0),
        .bfSize = Read32(bytes, 2),
        .bfReserved1 = Read16(bytes, 6),
        .bfReserved2 = Read16(bytes, 8),
        .bfOffBits = Read32(bytes, 10),
    };
}

BitmapInfoHeader BitmapInfoHeader::Decode(const InfoHeaderBytes& bytes) {
    return {
        .biSize = Read32(bytes, 0),
        .biWidth = ReadSigned32(bytes, 4),
        .biHeight = ReadSigned32(bytes, 8),
        .biPlanes = Read16(bytes, 12),
        .biBitCount = Read16(bytes, 14),
        .biCompression = Read32(bytes, 16),
        .biSizeImage = Read32(bytes, 20),
        .biXPelsPerMeter = ReadSigned32(bytes, 24),
        .biYPelsPerMeter = ReadSigned32(bytes, 28),
        .biClrUsed = Read32(bytes, 32),
        .biClrImportant = Read32(bytes, 36),
    };
}

std::int16_t ColorTableSize(const BitmapInfoHeader& header) {
    // A nonzero count overrides the bit depth: 16 at 8 bits per pixel gives 16 entries, not 256.
    if (header.biClrUsed != 0)
        return static_cast<std::int16_t>(header.biClrUsed & 0xFFFF);
    // Only the low byte of the depth decides: 8 gives 256 entries, 24 gives 0.
    switch (header.biBitCount & 0xFF) {
    case 1:
    case 4:
    case 8:
        return static_cast<std::int16_t>(1 << (header.biBitCount & 0xFF));
    default:
        return 0;
    }
}

} // namespace kestrane::optimizer
