#pragma once

// Builds 8-bit BMP file images for the tests, field by field, so that each test shows in a few
// lines the file it works on.

#include "optimizer/Palette.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrane::testing {

using Bytes = std::vector<std::uint8_t>;
using optimizer::RGBQUAD;

class BitmapBuilder {
public:
    // A 256-entry table of distinct colours, every pixel index 0, padding bytes 0.
    BitmapBuilder(std::int32_t width, std::int32_t height);

    BitmapBuilder& Table(std::vector<RGBQUAD> entries); // also sets biClrUsed to their number
    BitmapBuilder& ClrUsed(std::uint32_t value);        // only the field; the table stays
    BitmapBuilder& Pixels(std::function<std::uint8_t(std::int64_t x, std::int64_t row)> index);
    BitmapBuilder& Padding(std::uint8_t value);
    BitmapBuilder& BitCount(std::uint16_t value);
    BitmapBuilder& Compression(std::uint32_t value);
    BitmapBuilder& InfoSize(std::uint32_t value); // only the field; the header stays 40 bytes
    BitmapBuilder& Gap(std::vector<std::uint8_t> bytes); // between the table and the rows
    BitmapBuilder& Trailing(std::vector<std::uint8_t> bytes);
    // Carried fields, set to odd values by default so that any change to them shows.
    BitmapBuilder& FileSizeField(std::uint32_t value);

    Bytes Build() const;

    std::int64_t RowSize() const { return ((std::int64_t{width_} + 3) / 4) * 4; }
    std::int64_t Rows() const { return height_ < 0 ? -std::int64_t{height_} : height_; }
    std::int64_t TableOffset() const { return 54; }
    std::int64_t RowsOffset() const {
        return 54 + 4 * static_cast<std::int64_t>(table_.size()) +
               static_cast<std::int64_t>(gap_.size());
    }

    // A distinct colour for each index, with its rgbReserved set, so that moved entries show.
    static RGBQUAD DistinctColor(int index);
    static std::vector<RGBQUAD> DistinctTable(int entries);

private:
    std::int32_t width_;
    std::int32_t height_;
    std::vector<RGBQUAD> table_;
    std::uint32_t clrUsed_ = 0;
    std::function<std::uint8_t(std::int64_t, std::int64_t)> pixel_;
    std::uint8_t padding_ = 0;
    std::uint16_t bitCount_ = 8;
    std::uint32_t compression_ = 0;
    std::uint32_t infoSize_ = 40;
    std::vector<std::uint8_t> gap_;
    std::vector<std::uint8_t> trailing_;
    std::uint32_t fileSizeField_ = 0;
    bool fileSizeSet_ = false;
};

// Reads a 32-bit little-endian field of a file image.
std::uint32_t Field32(const Bytes& bytes, std::size_t offset);
void SetField32(Bytes& bytes, std::size_t offset, std::uint32_t value);

} // namespace kestrane::testing
