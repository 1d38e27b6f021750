#include "platform/browse/DisplayName.h"

#include "platform/browse/CodePoints.h"

namespace kestrane::platform::browse {

namespace {

// C0, DEL and C1, and the line and paragraph separators: a list or a label might break its line
// at any of them, or show nothing.
bool IsControl(char32_t character) {
    return character < 0x20 || (character >= 0x7F && character < 0xA0) || character == 0x2028 ||
           character == 0x2029;
}

// The marks, embeddings, overrides and isolates that set the direction of the text around them
// without being seen: with them "rtl-\u202Egnp.bmp" reads as "rtl-pmb.png".
bool IsDirectionControl(char32_t character) {
    return character == 0x061C || character == 0x200E || character == 0x200F ||
           (character >= 0x202A && character <= 0x202E) ||
           (character >= 0x2066 && character <= 0x2069);
}

void AppendEscaped(std::string& shown, unsigned char byte) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    shown += "\\x";
    shown += Digits[byte >> 4];
    shown += Digits[byte & 0x0F];
}

} // namespace

std::string DisplayName(std::string_view bytes) {
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const CodePoint character = ReadCodePoint(bytes, at);
        if (character.valid && !IsControl(character.value) &&
            !IsDirectionControl(character.value)) {
            shown.append(bytes.substr(at, character.length));
        } else {
            for (std::size_t i = 0; i < character.length; ++i)
                AppendEscaped(shown, static_cast<unsigned char>(bytes[at + i]));
        }
        at += character.length;
    }
    return shown;
}

} // namespace kestrane::platform::browse
