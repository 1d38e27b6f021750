#include "platform/browse/DroppedPaths.h"

#include <algorithm>
#include <utility>

namespace kestrane::platform::browse {

namespace {

std::string_view Trimmed(std::string_view line) {
    constexpr std::string_view Blanks = " \t\r\n";
    const std::size_t first = line.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return line.substr(first, line.find_last_not_of(Blanks) - first + 1);
}

int HexValue(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// %HH becomes the byte it stands for; a % without two hex digits stays as it is.
std::string PercentDecoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && HexValue(text[at + 1]) >= 0 &&
            HexValue(text[at + 2]) >= 0) {
            bytes += static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
            at += 2;
        } else {
            bytes += text[at];
        }
    }
    return bytes;
}

} // namespace

std::vector<std::string> PathsFromUriList(std::string_view uris, std::string_view hostName) {
    constexpr std::string_view Scheme = "file://";
    std::vector<std::string> paths;
    while (!uris.empty()) {
        const std::size_t end = std::min(uris.find('\n'), uris.size());
        const std::string_view line = Trimmed(uris.substr(0, end));
        uris.remove_prefix(std::min(end + 1, uris.size()));
        if (!line.starts_with(Scheme))
            continue;
        const std::string_view rest = line.substr(Scheme.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            continue;
        const std::string_view where = rest.substr(0, slash);
        if (!where.empty() && where != "localhost" && where != hostName)
            continue;
        std::string path = PercentDecoded(rest.substr(slash));
        // No file's name holds a NUL byte; the system would read the path only up to it, which
        // is another place than the one named.
        if (path.find('\0') == std::string::npos)
            paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace kestrane::platform::browse
