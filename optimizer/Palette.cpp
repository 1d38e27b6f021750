#include "optimizer/Palette.h"

#include <cstring>

namespace kestrane::optimizer {

// Both kernels take eight pixels per step as one 64-bit word: the loop stays free of calls and
// allocations, and the byte shifts keep the table accesses independent of each other.

void CountColors(std::span<const std::uint8_t> row, ColorCounts& counts) {
    ColorCounts::Lane& lane0 = counts(0);
    ColorCounts::Lane& lane1 = counts(1);
    ColorCounts::Lane& lane2 = counts(2);
    ColorCounts::Lane& lane3 = counts(3);
    const std::uint8_t* pixels = row.data();
    const std::size_t count = row.size();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, pixels + i, sizeof word);
        ++lane0[word & 0xFF];
        ++lane1[(word >> 8) & 0xFF];
        ++lane2[(word >> 16) & 0xFF];
        ++lane3[(word >> 24) & 0xFF];
        ++lane0[(word >> 32) & 0xFF];
        ++lane1[(word >> 40) & 0xFF];
        ++lane2[(word >> 48) & 0xFF];
        ++lane3[word >> 56];
    }
    for (; i < count; ++i)
        ++lane0[pixels[i]];
}

int CompactPalette(const ColorCounts& counts, std::span<const RGBQUAD> oldPalette,
                   std::span<RGBQUAD> newPalette, IndexMap& indexMap) {
    int usedColors = 0;
    // Indices at or above the table's size may be counted, but they name no entry: not used.
    for (std::size_t k = 0; k < oldPalette.size() && k < indexMap.size(); ++k) {
        if (counts[k] == 0)
            continue;
        newPalette[static_cast<std::size_t>(usedColors)] = oldPalette[k];
        indexMap[k] = static_cast<std::uint8_t>(usedColors);
        ++usedColors;
    }
    return usedColors;
}

void RemapRow(std::span<std::uint8_t> row, const IndexMap& indexMap) {
    std::uint8_t* pixels = row.data();
    const std::uint8_t* map = indexMap.data();
    const std::size_t count = row.size();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, pixels + i, sizeof word);
        const std::uint64_t mapped =
            std::uint64_t{map[word & 0xFF]} | std::uint64_t{map[(word >> 8) & 0xFF]} << 8 |
            std::uint64_t{map[(word >> 16) & 0xFF]} << 16 |
            std::uint64_t{map[(word >> 24) & 0xFF]} << 24 |
            std::uint64_t{map[(word >> 32) & 0xFF]} << 32 |
            std::uint64_t{map[(word >> 40) & 0xFF]} << 40 |
            std::uint64_t{map[(word >> 48) & 0xFF]} << 48 | std::uint64_t{map[word >> 56]} << 56;
        std::memcpy(pixels + i, &mapped, sizeof mapped);
    }
    for (; i < count; ++i)
        pixels[i] = map[pixels[i]];
}

} // namespace kestrane::optimizer
