#pragma once

#include <cstddef>
#include <string_view>

namespace kestrane::platform::browse {

// One character of a name read as UTF-8, or one byte that is not part of a well-formed sequence.
struct CodePoint {
    char32_t value;     // the character, or the stray byte itself
    std::size_t length; // bytes taken, at least 1
    bool valid;         // false for a stray byte
};

// Reads the character at `at` (< bytes.size()). Overlong forms, surrogates and values beyond
// U+10FFFF are not characters: their first byte is read alone, as a stray byte.
CodePoint ReadCodePoint(std::string_view bytes, std::size_t at);

} // namespace kestrane::platform::browse
