#pragma once

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// The small letter of a capital one, for the scripts that names are mostly written in (Latin,
// Greek, Cyrillic, Armenian, full-width Latin); every other character as it is. The same on every
// system and in every locale, so that lists sort and masks match alike everywhere.
char32_t FoldCase(char32_t character);

// The characters of a name, letter case folded. A byte that is not part of well-formed UTF-8
// becomes U+DC00 plus the byte, a value no character has, so that it equals only itself.
std::u32string FoldedName(std::string_view bytes);

} // namespace kestrane::platform::browse
