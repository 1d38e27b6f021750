/*
 * Assembles the bytes of an 8-bit style BMP file for tests, with header fields that can be set to
 * disagree with the contents. The setters store one part each and return the builder for chaining,
 * and Build then writes headers, colour table, gap, rows and trailing bytes in that order. Build
 * changes nothing in the builder, so one builder can produce several files. Field32 and SetField32
 * read and patch numbers in the finished bytes.
 */
#include "tests/support/BitmapBuilder.h"

namespace kestrane::testing {

namespace {

// Low byte first, as BMP files store numbers: 0x1234 becomes 34 12.
void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

// RGBQUAD lists blue, green, red, reserved, so index 1 gives 1, 254, 10, 0x5B. Blue alone keeps
// the indices 0 to 255 apart; red wraps, as 37 * 7 + 3 = 262 becomes 6.
RGBQUAD BitmapBuilder::DistinctColor(int index) {
    return {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(255 - index),
            static_cast<std::uint8_t>(index * 7 + 3), static_cast<std::uint8_t>(index ^ 0x5A)};
}

std::vector<RGBQUAD> BitmapBuilder::DistinctTable(int entries) {
    std::vector<RGBQUAD> table;
    for (int i = 0; i < entries; ++i)
        table.push_back(DistinctColor(i));
    return table;
}

BitmapBuilder::BitmapBuilder(std::int32_t width, std::int32_t height)
    : width_(width), height_(height), table_(DistinctTable(256)),
      pixel_([](std::int64_t, std::int64_t) { return std::uint8_t{0}; }) {}

// Also sets the colour count to the table's size. To declare a different count, call ClrUsed after
// this; called before, its value is overwritten.
BitmapBuilder& BitmapBuilder::Table(std::vector<RGBQUAD> entries) {
    table_ = std::move(entries);
    clrUsed_ = static_cast<std::uint32_t>(table_.size());
    return *this;
}
BitmapBuilder& BitmapBuilder::ClrUsed(std::uint32_t value) {
    clrUsed_ = value;
    return *this;
}
// The function is asked for one byte per pixel, with rows counted in the order they are stored in
// the file.
BitmapBuilder&
BitmapBuilder::Pixels(std::function<std::uint8_t(std::int64_t x, std::int64_t row)> index) {
    pixel_ = std::move(index);
    return *this;
}
BitmapBuilder& BitmapBuilder::Padding(std::uint8_t value) {
    padding_ = value;
    return *this;
}
// Changes the header field, but Build goes on writing one byte for each pixel.
BitmapBuilder& BitmapBuilder::BitCount(std::uint16_t value) {
    bitCount_ = value;
    return *this;
}
BitmapBuilder& BitmapBuilder::Compression(std::uint32_t value) {
    compression_ = value;
    return *this;
}
// Build writes the same 40 bytes of info header whatever size is declared here.
BitmapBuilder& BitmapBuilder::InfoSize(std::uint32_t value) {
    infoSize_ = value;
    return *this;
}
BitmapBuilder& BitmapBuilder::Gap(std::vector<std::uint8_t> bytes) {
    gap_ = std::move(bytes);
    return *this;
}
BitmapBuilder& BitmapBuilder::Trailing(std::vector<std::uint8_t> bytes) {
    trailing_ = std::move(bytes);
    return *this;
}
// A separate flag records the choice, so that any value, 0 included, can be forced in place of the
// real size.
BitmapBuilder& BitmapBuilder::FileSizeField(std::uint32_t value) {
    fileSizeField_ = value;
    fileSizeSet_ = true;
    return *this;
}

Bytes BitmapBuilder::Build() const {
    const std::int64_t rowsBytes = Rows() * RowSize();
    const std::int64_t total =
        RowsOffset() + rowsBytes + static_cast<std::int64_t>(trailing_.size());
    Bytes out;
    out.reserve(static_cast<std::size_t>(total));
    out.push_back('B');
    out.push_back('M');
    Put32(out, fileSizeSet_ ? fileSizeField_ : static_cast<std::uint32_t>(total));
    Put16(out, 0x1234); // bfReserved1
    Put16(out, 0x5678); // bfReserved2
    // 14 + 40 header bytes, four per table entry and the gap come before the rows: with 256
    // entries and no gap they start at byte 1078.
    Put32(out, static_cast<std::uint32_t>(RowsOffset()));
    Put32(out, infoSize_);
    Put32(out, static_cast<std::uint32_t>(width_));
    // A negative height goes out in two's complement, -2 as FE FF FF FF.
    Put32(out, static_cast<std::uint32_t>(height_));
    Put16(out, 1); // biPlanes
    Put16(out, bitCount_);
    Put32(out, compression_);
    Put32(out, 0xA1A2A3A4); // biSizeImage, deliberately wrong: it must not be consulted
    Put32(out, 2835);       // biXPelsPerMeter
    Put32(out, 0xFFFFFF00); // biYPelsPerMeter
    Put32(out, clrUsed_);
    Put32(out, 0xB1B2B3B4); // biClrImportant
    for (const RGBQUAD& entry : table_) {
        out.push_back(entry.rgbBlue);
        out.push_back(entry.rgbGreen);
        out.push_back(entry.rgbRed);
        out.push_back(entry.rgbReserved);
    }
    out.insert(out.end(), gap_.begin(), gap_.end());
    // Pixels fill the row up to the width and padding fills the rest: a width of 5 in a row of 8
    // bytes leaves three bytes of padding.
    for (std::int64_t row = 0; row < Rows(); ++row) {
        for (std::int64_t x = 0; x < width_; ++x)
            out.push_back(pixel_(x, row));
        for (std::int64_t x = width_; x < RowSize(); ++x)
            out.push_back(padding_);
    }
    out.insert(out.end(), trailing_.begin(), trailing_.end());
    return out;
}

// Each byte is widened before shifting, so a high byte of 0x80 or more does not run into an int's
// sign bit. An offset past the end throws std::out_of_range.
std::uint32_t Field32(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes.at(offset)} | std::uint32_t{bytes.at(offset + 1)} << 8 |
           std::uint32_t{bytes.at(offset + 2)} << 16 | std::uint32_t{bytes.at(offset + 3)} << 24;
}

// Overwrites four bytes in place, low byte first. If the field runs past the end, at() throws
// after the bytes that did fit have been changed.
void SetField32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + static_cast<std::size_t>(i)) =
            static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace kestrane::testing
