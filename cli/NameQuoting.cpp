/*
 * Makes a file name fit for one line of text by walking it one UTF-8 character at a time.
 * CharacterAt decodes and classifies the character at an offset, and QuoteName uses it twice: a
 * first pass looks for anything unprintable, and only if it finds some does a second pass build
 * the quoted form, with Escaped spelling out the bytes. The walks end because CharacterAt gives a
 * length of at least 1 even for a broken sequence.
 */
#include "cli/NameQuoting.h"

namespace kestrane::cli {

namespace {

// The escape that $'...' gives an unprintable byte.
std::string Escaped(char c) {
    switch (c) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        break;
    }
    // Unsigned first, as a negative char would shift to digits outside 0 to 7. 0x1b gives 0, 3 and
    // 3, so \033.
    const auto byte = static_cast<unsigned char>(c);
    std::string octal = "\\000";
    octal[1] = static_cast<char>('0' + (byte >> 6));
    octal[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    octal[3] = static_cast<char>('0' + (byte & 7));
    return octal;
}

} // namespace

// `at` must lie inside the text: the lead byte is read unchecked.
TextCharacter CharacterAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80)
        return {1, lead >= 0x20 && lead != 0x7f};
    constexpr TextCharacter NoUtf8{1, false};
    // The length of the character and the smallest value of that length (no overlong forms).
    std::size_t length = 0;
    char32_t value = 0, least = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 upwards only values past 0x10ffff.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return NoUtf8;
    }
    if (at + length > text.size())
        return NoUtf8;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return NoUtf8;
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    // The bytes e0 80 80 decode to 0, under the least of 0x800; ed a0 80 gives 0xd800, a
    // surrogate.
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return NoUtf8;
    return {length, value > 0x9f};
}

std::string QuoteName(std::string_view name) {
    bool plain = true;
    for (std::size_t at = 0; at < name.size() && plain;) {
        const TextCharacter character = CharacterAt(name, at);
        plain = character.printable;
        at += character.length;
    }
    if (plain)
        return std::string(name);
    // All in single quotes, a quote inside as '\'', and each run of unprintable characters as
    // '$'...'', byte by byte, the quotes closed around it; a closing pair that quotes nothing is
    // left off.
    std::string quoted = "'";
    for (std::size_t at = 0; at < name.size();) {
        TextCharacter character = CharacterAt(name, at);
        if (character.printable) {
            if (name[at] == '\'')
                quoted += "'\\''";
            else
                quoted.append(name, at, character.length);
            at += character.length;
            continue;
        }
        quoted += "'$'";
        while (!character.printable) {
            for (const char byte : name.substr(at, character.length))
                quoted += Escaped(byte);
            at += character.length;
            // CharacterAt may not be asked at the end of the name.
            if (at == name.size())
                break;
            character = CharacterAt(name, at);
        }
        quoted += "''";
    }
    quoted += '\'';
    // "a" and a newline give 'a'$'\n''' here, cut to 'a'$'\n'.
    if (quoted.ends_with("'''"))
        quoted.resize(quoted.size() - 2);
    return quoted;
}

} // namespace kestrane::cli
