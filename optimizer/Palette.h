#pragma once

// Which colour-table entries the pixels use, the packed table, and the rewriting of the pixels'
// indices to match it.

#include <array>
#include <cstdint>
#include <span>

namespace kestrane::optimizer {

// One colour-table entry, in file order. It is always moved whole, rgbReserved included.
struct RGBQUAD {
    std::uint8_t rgbBlue;
    std::uint8_t rgbGreen;
    std::uint8_t rgbRed;
    std::uint8_t rgbReserved;

    friend bool operator==(const RGBQUAD&, const RGBQUAD&) = default;
};
static_assert(sizeof(RGBQUAD) == 4);

// The largest number of used entries with which a file is rewritten.
inline constexpr int MaxUsedColors = 236;

// How many pixels hold each palette index. The tally is spread over a few lanes so that a run
// of equal pixels does not make every increment wait for the one before; counts[k] is the sum.
// The counters are 64-bit: a counter that wrapped to zero would drop a used colour.
class ColorCounts {
public:
    static constexpr std::size_t Lanes = 4;
    using Lane = std::array<std::uint64_t, 256>;

    std::uint64_t operator[](std::size_t index) const {
        std::uint64_t sum = 0;
        for (const Lane& lane : lanes_)
            sum += lane[index];
        return sum;
    }
    Lane& operator()(std::size_t lane) { return lanes_[lane]; }

private:
    std::array<Lane, Lanes> lanes_{};
};

// Old palette index to new palette index.
using IndexMap = std::array<std::uint8_t, 256>;

// Adds one to counts[v] for every byte v of `row`; `row` holds just the pixels, not the padding.
void CountColors(std::span<const std::uint8_t> row, ColorCounts& counts);

// Copies every used entry of `oldPalette` (one whose counter is not zero) to the front of
// `newPalette`, in its old order, and records in `indexMap` where each went. Entries and map
// bytes that it does not set keep what they held (zero, as the command obtains them). Returns
// the number of used entries, UsedColors. `newPalette` has as many entries as `oldPalette`.
int CompactPalette(const ColorCounts& counts, std::span<const RGBQUAD> oldPalette,
                   std::span<RGBQUAD> newPalette, IndexMap& indexMap);

// Replaces every byte v of `row` by indexMap[v], in place; `row` holds just the pixels.
void RemapRow(std::span<std::uint8_t> row, const IndexMap& indexMap);

} // namespace kestrane::optimizer
