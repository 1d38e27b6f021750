#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane::cli {

// The character that begins at `at`: its length in bytes, and whether a terminal may be given it
// as it is. It may not be given a control character (C0, DEL, or one of the upper half in UTF-8,
// such as the one-byte CSI), nor a byte that is no part of a UTF-8 character, which is taken as
// a character of one byte.
struct TextCharacter {
    std::size_t length;
    bool printable;
};
TextCharacter CharacterAt(std::string_view text, std::size_t at);

// A file name as a line of text shows it. A name that a terminal can show is shown as it is; one
// with control characters or bytes that are no UTF-8 is quoted as GNU ls quotes it for a shell,
// so that each line stays one file, no name drives the terminal and the name can be pasted back:
// 'a'$'\n''b.bmp'.
std::string QuoteName(std::string_view name);

} // namespace kestrane::cli
