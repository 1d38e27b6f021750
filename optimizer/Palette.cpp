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

int CompactPalette(const UsedColors& used, std::span<const RGBQUAD> oldPalette,
                   std::span<RGBQUAD> newPalette, IndexMap& indexMap) {
    int usedColors = 0;
    // Indices at or above the table's size may occur, but they name no entry: not used.
    for (std::size_t k = 0; k < oldPalette.size() && k < indexMap.size(); ++k) {
        if (!used.Contains(static_cast<std::uint8_t>(k)))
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
// Returns how many leading pixels it rewrote; `changed` is set when that changed any.
__attribute__((target("avx2"))) std::size_t RemapBlocks(std::uint8_t* pixels, std::size_t count,
                                                        const std::uint8_t* map, bool& changed) {
    constexpr std::size_t Block = 32;
    __m256i tables[16];
    for (int t = 0; t < 16; ++t)
        tables[t] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 16 * t)));
    const __m256i push = _mm256_set1_epi8(0x70);
    __m256i differ = _mm256_setzero_si256();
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
        differ = _mm256_or_si256(differ, _mm256_xor_si256(old, mapped));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), mapped);
    }
    changed = !_mm256_testz_si256(differ, differ);
    return i;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Sixty-four pixels per step where the processor can look bytes up in a 128-byte table (AVX-512
// VBMI): two such look-ups cover the map's halves, and the pixel's top bit picks one. Four
// instructions for 64 pixels, where the shuffles above take sixty-four for 32.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t
RemapBlocksWide(std::uint8_t* pixels, std::size_t count, const std::uint8_t* map, bool& changed) {
    constexpr std::size_t Block = 64;
    const __m512i quarter0 = _mm512_loadu_si512(map);
    const __m512i quarter1 = _mm512_loadu_si512(map + 64);
    const __m512i quarter2 = _mm512_loadu_si512(map + 128);
    const __m512i quarter3 = _mm512_loadu_si512(map + 192);
    __m512i differ = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + Block <= count; i += Block) {
        const __m512i old = _mm512_loadu_si512(pixels + i);
        // Each look-up takes the index's low seven bits.
        const __m512i low = _mm512_permutex2var_epi8(quarter0, old, quarter1);
        const __m512i high = _mm512_permutex2var_epi8(quarter2, old, quarter3);
        const __m512i mapped = _mm512_mask_blend_epi8(_mm512_movepi8_mask(old), low, high);
        differ = _mm512_or_si512(differ, _mm512_xor_si512(old, mapped));
        _mm512_storeu_si512(pixels + i, mapped);
    }
    changed = _mm512_test_epi8_mask(differ, differ) != 0;
    return i;
}

bool HasAvx512Vbmi() {
    static const bool has = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has;
}
// Checks 128 pixels per step against the set, where the processor has AVX2, and adds a step's
// pixels to it one by one only where one of them is missing; as each miss adds at least one
// index, there are at most 256 of those in all. The set's two tables (UsedColors) are looked up
// by the pixel's low nibble, a blend picks one by its top bit, and a second shuffle makes the bit
// to test from the other three bits of its high nibble.
// Returns how many leading pixels it took.
struct MembershipTables {
    __m256i low;
    __m256i high;
};

__attribute__((target("avx2"))) MembershipTables MakeTables(const UsedColors& used) {
    const auto* tables = reinterpret_cast<const __m128i*>(used.Tables().data());
    return {_mm256_broadcastsi128_si256(_mm_load_si128(tables)),
            _mm256_broadcastsi128_si256(_mm_load_si128(tables + 1))};
}

// All bits set where a pixel of the 32 is not in the set.
__attribute__((target("avx2"))) inline __m256i Missing(__m256i pixels,
                                                       const MembershipTables& tables) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i bits =
        _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                         32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i low = _mm256_and_si256(pixels, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(pixels, 4), nibble);
    // The shuffles take only the low nibble of their index (its top bit is clear here).
    const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(tables.low, low),
                                           _mm256_shuffle_epi8(tables.high, low), pixels);
    const __m256i bit = _mm256_shuffle_epi8(bits, high);
    return _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) std::size_t FindBlocks(const std::uint8_t* pixels,
                                                       std::size_t count, UsedColors& used) {
    constexpr std::size_t Block = 128;
    MembershipTables tables = MakeTables(used);
    std::size_t i = 0;
    for (; i + Block <= count; i += Block) {
        const auto* at = reinterpret_cast<const __m256i*>(pixels + i);
        const __m256i missing =
            _mm256_or_si256(_mm256_or_si256(Missing(_mm256_loadu_si256(at), tables),
                                            Missing(_mm256_loadu_si256(at + 1), tables)),
                            _mm256_or_si256(Missing(_mm256_loadu_si256(at + 2), tables),
                                            Missing(_mm256_loadu_si256(at + 3), tables)));
        if (_mm256_testz_si256(missing, missing))
            continue;
        for (std::size_t k = i; k < i + Block; ++k)
            used.Add(pixels[k]);
        tables = MakeTables(used);
    }
    // What is left, 32 at a time.
    for (; i + 32 <= count; i += 32) {
        const __m256i missing =
            Missing(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i)), tables);
        if (_mm256_testz_si256(missing, missing))
            continue;
        for (std::size_t k = i; k < i + 32; ++k)
            used.Add(pixels[k]);
        tables = MakeTables(used);
    }
    return i;
}
#else
std::size_t RemapBlocks(std::uint8_t*, std::size_t, const std::uint8_t*, bool&) {
    return 0;
}
std::size_t RemapBlocksWide(std::uint8_t*, std::size_t, const std::uint8_t*, bool&) {
    return 0;
}
std::size_t FindBlocks(const std::uint8_t*, std::size_t, UsedColors&) {
    return 0;
}
bool HasAvx2() {
    return false;
}
bool HasAvx512Vbmi() {
    return false;
}
#endif

} // namespace

void FindUsedColors(std::span<const std::uint8_t> row, UsedColors& used) {
    const std::uint8_t* pixels = row.data();
    std::size_t i = HasAvx2() ? FindBlocks(pixels, row.size(), used) : 0;
    // Only a missing index is written: a store to the set on every pixel would make each wait
    // for the one before.
    for (; i < row.size(); ++i)
        if (!used.Contains(pixels[i]))
            used.Add(pixels[i]);
}

bool ProcessorHas(RemapSteps steps) {
    switch (steps) {
    case RemapSteps::Plain:
        return true;
    case RemapSteps::Avx2:
        return HasAvx2();
    case RemapSteps::Avx512Vbmi:
        return HasAvx512Vbmi() && HasAvx2();
    }
    return false;
}

bool RemapRow(std::span<std::uint8_t> row, const IndexMap& indexMap) {
    static const RemapSteps widest = ProcessorHas(RemapSteps::Avx512Vbmi) ? RemapSteps::Avx512Vbmi
                                     : ProcessorHas(RemapSteps::Avx2)     ? RemapSteps::Avx2
                                                                          : RemapSteps::Plain;
    return RemapRowInSteps(row, indexMap, widest);
}

bool RemapRowInSteps(std::span<std::uint8_t> row, const IndexMap& indexMap, RemapSteps widest) {
    std::uint8_t* pixels = row.data();
    const std::uint8_t* map = indexMap.data();
    const std::size_t count = row.size();
    bool changed = false;
    std::size_t i = 0;
    if (widest == RemapSteps::Avx512Vbmi)
        i = RemapBlocksWide(pixels, count, map, changed);
    if (widest != RemapSteps::Plain) {
        bool rest = false;
        i += RemapBlocks(pixels + i, count - i, map, rest);
        changed = changed || rest;
    }
    std::uint64_t differ = 0;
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
        differ |= word ^ mapped;
        std::memcpy(pixels + i, &mapped, sizeof mapped);
    }
    for (; i < count; ++i) {
        differ |= pixels[i] ^ map[pixels[i]];
        pixels[i] = map[pixels[i]];
    }
    return changed || differ != 0;
}

} // namespace kestrane::optimizer
