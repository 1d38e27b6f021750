/*
 * Decodes one UTF-8 character at a given position and keeps no state; a caller walks a name by
 * adding the returned length. The lead byte selects the form, and a form whose tests fail falls
 * through to the stray byte at the end.
 */
#include "platform/browse/CodePoints.h"

namespace kestrane::platform::browse {

CodePoint ReadCodePoint(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Includes the bounds check, so it has to come before the direct looks at byte(at + 1) below.
    const auto continues = [&](std::size_t i) {
        return i < bytes.size() && (byte(i) & 0xC0) == 0x80;
    };
    const unsigned char lead = byte(at);
    const auto tail = [&](std::size_t i) { return static_cast<char32_t>(byte(at + i) & 0x3F); };
    if (lead < 0x80)
        return {lead, 1, true};
    if (lead >= 0xC2 && lead <= 0xDF && continues(at + 1))
        return {static_cast<char32_t>(lead & 0x1F) << 6 | tail(1), 2, true};
    // E0 with a second byte below A0 would encode less than 0x800, and ED with A0 or more would
    // encode D800 to DFFF.
    if (lead >= 0xE0 && lead <= 0xEF && continues(at + 1) && continues(at + 2) &&
        !(lead == 0xE0 && byte(at + 1) < 0xA0) && !(lead == 0xED && byte(at + 1) >= 0xA0))
        return {static_cast<char32_t>(lead & 0x0F) << 12 | tail(1) << 6 | tail(2), 3, true};
    // F0 80 would start a value below 0x10000, and F4 90 starts at 0x110000.
    if (lead >= 0xF0 && lead <= 0xF4 && continues(at + 1) && continues(at + 2) &&
        continues(at + 3) && !(lead == 0xF0 && byte(at + 1) < 0x90) &&
        !(lead == 0xF4 && byte(at + 1) >= 0x90))
        return {static_cast<char32_t>(lead & 0x07) << 18 | tail(1) << 12 | tail(2) << 6 | tail(3),
                4, true};
    return {lead, 1, false};
}

} // namespace kestrane::platform::browse
