#include "platform/browse/DisplayName.h"

#include "platform/browse/CodePoints.h"

namespace kestrane::platform::browse {

namespace {

// C0, DEL and C1: a list or a label might break its line at any of them, or show nothing.
bool IsControl(char32_t character) {
    return character < 0x20 || (character >= 0x7F && character < 0xA0);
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
        if (character.valid && !IsControl(character.value)) {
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
