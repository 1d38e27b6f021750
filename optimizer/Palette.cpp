#include "optimizer/Palette.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kestrane::optimizer {

// Both kernels take eight pixels per step as one 64-bit word: the loop stays free of calls and
// allocations, and the byte shifts keep the table accesses independent of each other. RemapRow
// takes larger steps still where the processor allows (RemapBlocks).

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

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Thirty-two pixels per step where the processor has AVX2. The map is split into sixteen tables of
// sixteen entries, one per high nibble; a byte shuffle looks each pixel up in all of them at once
// by its low nibble. The index for table t is the pixel XOR (t << 4), pushed up by 0x70 with
// saturation: it stays below 0x80 (a valid shuffle index, low nibble unchanged) exactly when the
// pixel's high nibble is t, and otherwise reaches 0x80 or more, for which the shuffle gives 0. So
// each pixel takes its entry from its own table and zero from the fifteen others.
// Returns how many leading pixels it rewrote.
__attribute__((target("avx2"))) std::size_t RemapBlocks(std::uint8_t* pixels, std::size_t count,
                                                        const std::uint8_t* map) {
    constexpr std::size_t Block = 32;
    __m256i tables[16];
    for (int t = 0; t < 16; ++t)
        tables[t] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 16 * t)));
    const __m256i push = _mm256_set1_epi8(0x70);
    std::size_t i = 0;
    for (; i + Block <= count; i += Block) {
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i));
        __m256i mapped = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) {
            const __m256i index = _mm256_adds_epu8(
                _mm256_xor_si256(old, _mm256_set1_epi8(static_cast<char>(t << 4))), push);
            mapped = _mm256_or_si256(mapped, _mm256_shuffle_epi8(tables[t], index));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), mapped);
    }
    return i;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
std::size_t RemapBlocks(std::uint8_t*, std::size_t, const std::uint8_t*) {
    return 0;
}
bool HasAvx2() {
    return false;
}
#endif

} // namespace

void RemapRow(std::span<std::uint8_t> row, const IndexMap& indexMap) {
    std::uint8_t* pixels = row.data();
    const std::uint8_t* map = indexMap.data();
    const std::size_t count = row.size();
    std::size_t i = HasAvx2() ? RemapBlocks(pixels, count, map) : 0;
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
