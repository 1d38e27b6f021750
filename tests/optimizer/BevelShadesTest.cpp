/*
 * Checks how a colour is shaded, how a palette gets its bevel shades, and the rounded
 * multiply-and-divide. Colour and arithmetic results are compared with literal values. The palette
 * test takes its expected shades from ShadeColor itself, so it proves only where shades go and
 * when they are added; their values rest on the worked components.
 */
#include "optimizer/BevelShades.h"

#include "platform/MulDiv.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrane::optimizer {
namespace {

TEST(ShadeColor, GivesTheWorkedComponentValues) {
    // Dark is 60 percent and light 140, rounded to nearest and capped at 255: 64 gives 38.4, so
    // 38, and 89.6, so 90, while 183 gives 256.2 and stops at 255.
    const struct {
        std::uint8_t component, dark, light;
    } cases[] = {{0, 0, 0},      {1, 1, 1},      {2, 1, 3},       {3, 2, 4},       {64, 38, 90},
                 {100, 60, 140}, {128, 77, 179}, {182, 109, 255}, {183, 110, 255}, {255, 153, 255}};
    for (const auto& c : cases) {
        const RGBQUAD color{c.component, c.component, c.component, 0};
        EXPECT_EQ(ShadeColor(color, DarkShadePercent), (RGBQUAD{c.dark, c.dark, c.dark, 0}))
            << "component " << int{c.component};
        EXPECT_EQ(ShadeColor(color, LightShadePercent), (RGBQUAD{c.light, c.light, c.light, 0}))
            << "component " << int{c.component};
    }
}

TEST(ShadeColor, ScalesEachComponentAloneAndKeepsReserved) {
    const RGBQUAD color{.rgbBlue = 255, .rgbGreen = 128, .rgbRed = 0, .rgbReserved = 7};
    EXPECT_EQ(ShadeColor(color, DarkShadePercent), (RGBQUAD{153, 77, 0, 7}));
    EXPECT_EQ(ShadeColor(color, LightShadePercent), (RGBQUAD{255, 179, 0, 7}));
    EXPECT_EQ(ShadeColor(color, 100), color);
}

TEST(MulDiv, RoundsToNearestWithHalvesAwayFromZero) {
    using platform::MulDiv;
    EXPECT_EQ(MulDiv(255, 140, 100), 357); // the product needs more than 16 bits
    EXPECT_EQ(MulDiv(5, 1, 2), 3);
    EXPECT_EQ(MulDiv(-5, 1, 2), -3);
    EXPECT_EQ(MulDiv(7, 1, 3), 2);
    EXPECT_EQ(MulDiv(8, 1, 3), 3);
    EXPECT_EQ(MulDiv(1, 1, 0), -1);
    // 65534 does not fit a signed 16-bit result, so the answer is -1, the same as for a zero
    // divisor.
    EXPECT_EQ(MulDiv(32767, 2, 1), -1);
}

struct BevelCase {
    std::size_t tableEntries;
    int used;
    bool added;
};

TEST(AddBevelShades, FillsTheRoomBehindTheUsedColoursOnlyWhenThreeTimesThemFit) {
    const BevelCase cases[] = {
        {256, 78, true}, {256, 79, false}, // 3 x 79 = 237 > 236
        {100, 33, true}, {100, 34, false}, // 3 x 34 = 102 > 100
        {3, 1, true},    {2, 1, false},    // equality passes
        {256, 0, true},  {16, 5, true},
    };
    for (const BevelCase& c : cases) {
        std::vector<RGBQUAD> palette(c.tableEntries, RGBQUAD{});
        // The reserved byte holds the entry's own number and shading keeps it, so a shade made
        // from the wrong entry cannot compare equal.
        for (int k = 0; k < c.used; ++k)
            palette[static_cast<std::size_t>(k)] = {static_cast<std::uint8_t>(k * 3),
                                                    static_cast<std::uint8_t>(255 - k), 190,
                                                    static_cast<std::uint8_t>(k)};
        const std::vector<RGBQUAD> packed = palette;
        EXPECT_EQ(AddBevelShades(palette, c.used), c.added)
            << c.used << " used of " << c.tableEntries;
        const auto used = static_cast<std::size_t>(c.used);
        // With 5 of 16 used, entries 0 to 4 stay, 5 to 9 turn dark, 10 to 14 light, and 15 is
        // untouched. With none used the call still returns true, yet nothing changes.
        for (std::size_t k = 0; k < c.tableEntries; ++k) {
            RGBQUAD expected = packed[k];
            if (c.added && k >= used && k < 2 * used)
                expected = ShadeColor(packed[k - used], DarkShadePercent);
            else if (c.added && k >= 2 * used && k < 3 * used)
                expected = ShadeColor(packed[k - 2 * used], LightShadePercent);
            ASSERT_EQ(palette[k], expected)
                << "entry " << k << ", " << c.used << " used of " << c.tableEntries;
        }
    }
}

} // namespace
} // namespace kestrane::optimizer
