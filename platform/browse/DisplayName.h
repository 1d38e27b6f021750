#pragma once

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// A name or path as the user sees it, in UTF-8, wherever it is shown (lists, tooltips, message
// boxes): the characters of well-formed UTF-8 as they stand, and as \xHH every other byte and
// every byte of a control character, a line or paragraph separator and an invisible direction
// control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), so that no two names look
// alike, none reads backwards and each stays on one line.
std::string DisplayName(std::string_view bytes);

} // namespace kestrane::platform::browse
