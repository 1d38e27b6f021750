#pragma once

#include <string>
#include <string_view>

namespace kestrane::platform {

// Windows names are UTF-16 and may hold a lone surrogate, which no UTF-8 text can; the rest of
// the program keeps names as 8-bit text. These two convert without loss: valid UTF-16 becomes
// UTF-8, and a lone surrogate becomes the three bytes that encode its value (as WTF-8 does), so
// that every name a user has comes back unchanged.
std::string NarrowText(std::u16string_view wide);
// The reverse; a byte that starts no sequence, or a sequence cut short, becomes U+FFFD.
std::u16string WidenText(std::string_view narrow);

} // namespace kestrane::platform
