#pragma once

// Dark and light shades of the used colours, for drawing panel bevels with the packed table.

#include "optimizer/Palette.h"

#include <cstdint>
#include <span>

namespace kestrane::optimizer {

inline constexpr std::int16_t DarkShadePercent = 60;
inline constexpr std::int16_t LightShadePercent = 140;

// Scales red, green and blue by percent / 100, rounded to nearest and clamped to 255;
// rgbReserved is kept.
RGBQUAD ShadeColor(RGBQUAD color, std::int16_t percent);

// The bevel step, once the option is known to be set: when three times `usedColors` fits both
// the table and MaxUsedColors, puts the dark shade of entry k at usedColors + k and the light
// shade at 2 * usedColors + k. Returns whether it did.
bool AddBevelShades(std::span<RGBQUAD> newPalette, int usedColors);

} // namespace kestrane::optimizer
