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

// Which palette indices occur: one bit per index, laid out as FindUsedColors looks them up. The
// bit of index i is bit (i >> 4 & 7) of byte (i >> 7) * 16 + (i & 15): two tables of sixteen
// bytes, one for the indices below 128 and one for the others, by low nibble.
class UsedColors {
public:
    bool Contains(std::uint8_t index) const { return (bits_[Byte(index)] & Bit(index)) != 0; }
    void Add(std::uint8_t index) { bits_[Byte(index)] |= Bit(index); }
    const std::array<std::uint8_t, 32>& Tables() const { return bits_; }

    friend bool operator==(const UsedColors&, const UsedColors&) = default;

private:
    static std::size_t Byte(std::uint8_t index) { return (index >> 7) * 16u + (index & 15u); }
    static std::uint8_t Bit(std::uint8_t index) {
        return static_cast<std::uint8_t>(1u << (index >> 4 & 7));
    }

    alignas(32) std::array<std::uint8_t, 32> bits_{};
};

// Old palette index to new palette index.
using IndexMap = std::array<std::uint8_t, 256>;

// Adds one to counts[v] for every byte v of `row`; `row` holds just the pixels, not the padding.
// The plain tally: the command only needs to know which indices occur (FindUsedColors).
void CountColors(std::span<const std::uint8_t> row, ColorCounts& counts);

// Adds every byte of `row` to `used`; `row` holds just the pixels, not the padding. Fastest once
// `used` holds most of what the row has: the row is then only checked against it.
void FindUsedColors(std::span<const std::uint8_t> row, UsedColors& used);

// Copies every used entry of `oldPalette` to the front of `newPalette`, in its old order, and
// records in `indexMap` where each went. Entries and map bytes that it does not set keep what
// they held (zero, as the command obtains them). Returns the number of used entries, UsedColors.
// `newPalette` has as many entries as `oldPalette`.
int CompactPalette(const UsedColors& used, std::span<const RGBQUAD> oldPalette,
                   std::span<RGBQUAD> newPalette, IndexMap& indexMap);

// Replaces every byte v of `row` by indexMap[v], in place; `row` holds just the pixels. Returns
// whether that changed any byte.
bool RemapRow(std::span<std::uint8_t> row, const IndexMap& indexMap);

// The steps RemapRow can take, narrowest first: eight pixels at a time, 32 (AVX2), 64 (AVX-512
// VBMI). It takes the widest the processor has; each gives the same bytes.
enum class RemapSteps { Plain, Avx2, Avx512Vbmi };
bool ProcessorHas(RemapSteps steps);
// RemapRow taking steps no wider than `widest`, which the processor must have: so that every
// way is tried on a machine that has a wider one.
bool RemapRowInSteps(std::span<std::uint8_t> row, const IndexMap& indexMap, RemapSteps widest);

} // namespace kestrane::optimizer
