#pragma once

#include <string>
#include <string_view>

namespace kestrane::cli {

// A file name as a line of text shows it. A name without control characters is shown as it is;
// one with them is quoted as GNU ls quotes it for a shell, so that each line stays one file and
// the name can be pasted back: 'a'$'\n''b.bmp'.
std::string QuoteName(std::string_view name);

} // namespace kestrane::cli
