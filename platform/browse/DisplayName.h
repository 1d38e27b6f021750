#pragma once

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// A name or path as the user sees it, in UTF-8: the characters of well-formed UTF-8 as they
// stand, and every other byte and every byte of a control character as \xHH, so that no two
// names look alike and each stays on one line.
std::string DisplayName(std::string_view bytes);

} // namespace kestrane::platform::browse
