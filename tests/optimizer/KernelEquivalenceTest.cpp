// The unrolled kernels against the plain loops they stand for, on random rows of every length up
// to a few hundred and of larger ones up to beyond the widest row, starting at every alignment:
// the same counts, the same set of used indices, the same pixels, and nothing touched outside the
// row.

#include "optimizer/Palette.h"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrane::optimizer {
namespace {

std::vector<std::size_t> Lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    for (const std::size_t length : {1023u, 1024u, 1025u, 4093u, 16384u, 32764u, 32771u, 40001u})
        lengths.push_back(length);
    return lengths;
}

// A row's pixels: all 256 indices, or runs of a few, which is where counters collide.
std::vector<std::uint8_t> RandomBytes(std::mt19937& random, std::size_t size, bool runs) {
    std::vector<std::uint8_t> bytes(size);
    std::uint8_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!runs || random() % 8 == 0)
            value = static_cast<std::uint8_t>(random());
        bytes[i] = value;
    }
    return bytes;
}

TEST(Kernels, CountColorsMatchesThePlainTally) {
    std::mt19937 random(2024);
    ColorCounts counts;
    std::array<std::uint64_t, 256> plain{};
    for (const std::size_t length : Lengths()) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            const std::vector<std::uint8_t> buffer =
                RandomBytes(random, offset + length + 8, offset % 2 == 1);
            const std::span row(buffer.data() + offset, length);
            // Counts add up across rows, as they do across the rows of a picture.
            CountColors(row, counts);
            for (const std::uint8_t pixel : row)
                ++plain[pixel];
            for (std::size_t k = 0; k < 256; ++k)
                ASSERT_EQ(counts[k], plain[k])
                    << "length " << length << ", offset " << offset << ", index " << k;
        }
    }
}

// The set against the plain tally: an index is in it exactly when it was counted. The set grows
// across rows as the picture's does, so rows find it empty, partly filled and holding all they
// have; the few new indices of the sparse rows come at every place in a step.
TEST(Kernels, FindUsedColorsMatchesThePlainTally) {
    std::mt19937 random(99);
    for (const bool sparse : {false, true}) {
        UsedColors used;
        std::array<std::uint64_t, 256> plain{};
        for (const std::size_t length : Lengths()) {
            for (std::size_t offset = 0; offset < 8; ++offset) {
                std::vector<std::uint8_t> buffer =
                    RandomBytes(random, offset + length + 8, offset % 2 == 1);
                if (sparse) {
                    // Mostly one index, now and then one of any other.
                    for (std::uint8_t& byte : buffer)
                        byte = random() % 512 == 0 ? static_cast<std::uint8_t>(random()) : 17;
                }
                const std::span row(buffer.data() + offset, length);
                FindUsedColors(row, used);
                for (const std::uint8_t pixel : row)
                    ++plain[pixel];
                for (std::size_t k = 0; k < 256; ++k)
                    ASSERT_EQ(used.Contains(static_cast<std::uint8_t>(k)), plain[k] != 0)
                        << "length " << length << ", offset " << offset << ", index " << k
                        << (sparse ? ", sparse" : "");
            }
        }
    }
}

// Each single index, alone in a row of another, at the start, the middle and the end of a step.
TEST(Kernels, FindUsedColorsFindsEveryIndexAnywhere) {
    for (int index = 0; index < 256; ++index) {
        for (const std::size_t at : {0u, 31u, 32u, 77u, 127u, 128u, 255u, 300u}) {
            std::vector<std::uint8_t> row(301, static_cast<std::uint8_t>(index ^ 0x80));
            row[at] = static_cast<std::uint8_t>(index);
            UsedColors used;
            used.Add(static_cast<std::uint8_t>(index ^ 0x80));
            FindUsedColors(row, used);
            UsedColors expected;
            expected.Add(static_cast<std::uint8_t>(index ^ 0x80));
            expected.Add(static_cast<std::uint8_t>(index));
            ASSERT_EQ(used, expected) << "index " << index << " at " << at;
        }
    }
}

// Every way of stepping the machine has, not only its widest: on a processor with 64-byte steps
// the narrower ones would otherwise only ever see a row's last few pixels.
std::vector<RemapSteps> StepsHere() {
    std::vector<RemapSteps> steps;
    for (const RemapSteps each : {RemapSteps::Plain, RemapSteps::Avx2, RemapSteps::Avx512Vbmi})
        if (ProcessorHas(each))
            steps.push_back(each);
    return steps;
}

const char* Named(RemapSteps steps) {
    switch (steps) {
    case RemapSteps::Plain:
        return "plain";
    case RemapSteps::Avx2:
        return "AVX2";
    case RemapSteps::Avx512Vbmi:
        return "AVX-512 VBMI";
    }
    return "?";
}

TEST(Kernels, RemapRowMatchesThePlainLookUp) {
    for (const RemapSteps steps : StepsHere()) {
        SCOPED_TRACE(Named(steps));
        std::mt19937 random(77);
        for (const std::size_t length : Lengths()) {
            // Now and then a map that changes nothing, or only one index that the row may lack.
            IndexMap map{};
            for (std::size_t k = 0; k < map.size(); ++k)
                map[k] = length % 3 == 0 ? static_cast<std::uint8_t>(k)
                                         : static_cast<std::uint8_t>(random());
            if (length % 6 == 0)
                map[random() % 256] ^= 1;
            for (std::size_t offset = 0; offset < 8; ++offset) {
                std::vector<std::uint8_t> buffer =
                    RandomBytes(random, offset + length + 8, offset % 2 == 0);
                std::vector<std::uint8_t> plain = buffer;
                for (std::size_t i = offset; i < offset + length; ++i)
                    plain[i] = map[plain[i]];
                const bool changes = plain != buffer;
                EXPECT_EQ(RemapRowInSteps(std::span(buffer.data() + offset, length), map, steps),
                          changes)
                    << "length " << length << ", offset " << offset;
                ASSERT_EQ(buffer, plain) << "length " << length << ", offset " << offset;
            }
        }
    }
}

// Every index at every place of a step, through a map that moves each one, in rows of 1 to 130
// pixels followed by their padding, which must keep its bytes.
TEST(Kernels, RemapRowMapsEveryIndexAtEveryPlace) {
    IndexMap map{};
    for (std::size_t k = 0; k < map.size(); ++k)
        map[k] = static_cast<std::uint8_t>(255 - k * 7);
    for (const RemapSteps steps : StepsHere()) {
        for (std::size_t length = 1; length <= 130; ++length) {
            const std::size_t stride = (length + 3) & ~std::size_t{3};
            for (std::size_t shift = 0; shift < 256; shift += 61) {
                std::vector<std::uint8_t> row(stride + 4, 0xA5);
                for (std::size_t i = 0; i < length; ++i)
                    row[i] = static_cast<std::uint8_t>(i * 131 + shift);
                std::vector<std::uint8_t> plain = row;
                for (std::size_t i = 0; i < length; ++i)
                    plain[i] = map[plain[i]];
                RemapRowInSteps(std::span(row.data(), length), map, steps);
                ASSERT_EQ(row, plain)
                    << Named(steps) << ", length " << length << ", shift " << shift;
            }
        }
        // All 256 indices in one row, in every order the rows above do not give.
        std::vector<std::uint8_t> row(256 * 3);
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<std::uint8_t>(i % 3 == 0 ? i / 3 : 255 - i / 3);
        std::vector<std::uint8_t> plain = row;
        for (std::uint8_t& pixel : plain)
            pixel = map[pixel];
        EXPECT_TRUE(RemapRowInSteps(row, map, steps)) << Named(steps);
        EXPECT_EQ(row, plain) << Named(steps);
    }
}

} // namespace
} // namespace kestrane::optimizer
