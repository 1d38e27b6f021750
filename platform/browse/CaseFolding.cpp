/*
 * Folds letter case by fixed ranges and offsets, with no locale or library table involved.
 * FoldedName walks the bytes with ReadCodePoint and sends well-formed characters through FoldCase,
 * which gives one value for one value, so a name's length in characters doesn't change.
 */
#include "platform/browse/CaseFolding.h"

#include "platform/browse/CodePoints.h"

namespace kestrane::platform::browse {

namespace {

bool Within(char32_t character, char32_t first, char32_t last) {
    return character >= first && character <= last;
}

// Blocks where capital and small letters alternate, the capital on the even value.
bool EvenIsCapital(char32_t character) {
    // True for the small letters of these blocks as well. The gaps matter: 0x0130 is left out
    // because setting its low bit would give 0x0131, the dotless i, which is a different letter.
    return Within(character, 0x0100, 0x012F) || Within(character, 0x0132, 0x0137) ||
           Within(character, 0x014A, 0x0177) || Within(character, 0x0182, 0x0185) ||
           Within(character, 0x01A0, 0x01A5) || Within(character, 0x01DE, 0x01EF) ||
           Within(character, 0x01F8, 0x021F) || Within(character, 0x0222, 0x0233) ||
           Within(character, 0x0460, 0x0481) || Within(character, 0x048A, 0x04BF) ||
           Within(character, 0x04D0, 0x052F) || Within(character, 0x1E00, 0x1E95) ||
           Within(character, 0x1EA0, 0x1EFF);
}

// Blocks where they alternate with the capital on the odd value.
bool OddIsCapital(char32_t character) {
    return Within(character, 0x0139, 0x0148) || Within(character, 0x0179, 0x017E) ||
           Within(character, 0x01CD, 0x01DC) || Within(character, 0x04C1, 0x04CE);
}

} // namespace

char32_t FoldCase(char32_t c) {
    if (Within(c, U'A', U'Z'))
        return c + 0x20;
    if (c < 0xC0)
        return c;
    if (Within(c, 0x00C0, 0x00DE) && c != 0x00D7) // Latin-1, without the multiplication sign
        return c + 0x20;
    if (c == 0x0178) // Y with diaeresis, whose small letter is in Latin-1
        return 0x00FF;
    // Capital and small letter both end on the odd value: 0x0100 and 0x0101 give 0x0101.
    if (EvenIsCapital(c))
        return c | 1;
    // Here the small letter is the even value after the capital, so 0x0139 becomes 0x013A and
    // 0x013A stays.
    if (OddIsCapital(c))
        return (c & 1) != 0 ? c + 1 : c;
    // 0x03A2 holds no letter; adding 0x20 would make it equal to the final sigma, 0x03C2.
    if (Within(c, 0x0391, 0x03AB) && c != 0x03A2) // Greek
        return c + 0x20;
    // The accented Greek capitals lie at differing distances from their small letters, hence the
    // separate cases down to 0x038F.
    if (c == 0x0386)
        return 0x03AC;
    if (Within(c, 0x0388, 0x038A))
        return c + 0x25;
    if (c == 0x038C)
        return 0x03CC;
    if (Within(c, 0x038E, 0x038F))
        return c + 0x3F;
    if (Within(c, 0x0400, 0x040F)) // Cyrillic
        return c + 0x50;
    if (Within(c, 0x0410, 0x042F))
        return c + 0x20;
    if (c == 0x04C0)
        return 0x04CF;
    if (Within(c, 0x0531, 0x0556)) // Armenian
        return c + 0x30;
    if (Within(c, 0xFF21, 0xFF3A)) // full-width Latin
        return c + 0x20;
    return c;
}

std::u32string FoldedName(std::string_view bytes) {
    std::u32string folded;
    folded.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const CodePoint character = ReadCodePoint(bytes, at);
        // A stray byte FF becomes 0xDCFF. That range belongs to the surrogates, which
        // ReadCodePoint does not accept as characters.
        folded += character.valid ? FoldCase(character.value) : 0xDC00 + character.value;
        at += character.length;
    }
    return folded;
}

} // namespace kestrane::platform::browse
