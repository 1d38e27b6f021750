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

// An absolute Windows path in the form that no call holds to 260 characters: "\\?\C:\..." for
// a drive, "\\?\UNC\server\share\..." for a share. The system takes such a name as it
// stands, so it is first read as the system reads a short one: "/" is a separator, separators
// come one at a time, and "." and ".." steps are taken (never above the drive or the share). A
// name already in that form or naming a device ("\\.\"), and a path that is not absolute,
// come back as they are.
std::u16string LongPathForm(std::u16string_view absolute);

#if defined(_WIN32)
// Any path, a relative one taken from the current directory, in the form above: what every
// Windows call that takes a path is given.
std::u16string LongPath(std::u16string_view path);
#endif

} // namespace kestrane::platform
