/*
 * Derives a darker and a lighter copy of each used palette entry and stores them in two blocks
 * behind the originals, or leaves the table untouched when they do not fit.
 */
#include "optimizer/BevelShades.h"

#include "platform/MulDiv.h"

namespace kestrane::optimizer {

namespace {

std::uint8_t ShadeComponent(std::uint8_t component, std::int16_t percent) {
    // 255 * 140 needs the 32-bit product inside MulDiv before the clamp.
    std::int16_t value = platform::MulDiv(component, percent, 100);
    // Light shades can overshoot: 255 at 140 percent gives 357, which the mask alone would turn
    // into 101.
    if (value > 255)
        value = 255;
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

RGBQUAD ShadeColor(RGBQUAD color, std::int16_t percent) {
    return {
        .rgbBlue = ShadeComponent(color.rgbBlue, percent),
        .rgbGreen = ShadeComponent(color.rgbGreen, percent),
        .rgbRed = ShadeComponent(color.rgbRed, percent),
        .rgbReserved = color.rgbReserved,
    };
}

bool AddBevelShades(std::span<RGBQUAD> newPalette, int usedColors) {
    const std::size_t used = static_cast<std::size_t>(usedColors);
    if (usedColors < 0 || 3 * used > newPalette.size() || 3 * usedColors > MaxUsedColors)
        return false;
    // With 10 used colours, dark shades fill 10 to 19 and light ones 20 to 29, so no original is
    // overwritten.
    for (std::size_t k = 0; k < used; ++k) {
        newPalette[used + k] = ShadeColor(newPalette[k], DarkShadePercent);
        newPalette[2 * used + k] = ShadeColor(newPalette[k], LightShadePercent);
    }
    return true;
}

} // namespace kestrane::optimizer
