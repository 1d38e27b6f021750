#include "cli/NameQuoting.h"

#include <algorithm>

namespace kestrane::cli {

namespace {

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// The escape that $'...' gives a control character.
std::string Escaped(char c) {
    switch (c) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    std::string octal = "\\000";
    octal[1] = static_cast<char>('0' + (byte >> 6));
    octal[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    octal[3] = static_cast<char>('0' + (byte & 7));
    return octal;
}

} // namespace

std::string QuoteName(std::string_view name) {
    if (std::none_of(name.begin(), name.end(), IsControl))
        return std::string(name);
    // All in single quotes, a quote inside as '\'', and each run of control characters as
    // '$'...'', the quotes closed around it; a closing pair that quotes nothing is left off.
    std::string quoted = "'";
    for (std::size_t at = 0; at < name.size();) {
        if (!IsControl(name[at])) {
            quoted += name[at] == '\'' ? std::string("'\\''") : std::string(1, name[at]);
            ++at;
            continue;
        }
        quoted += "'$'";
        for (; at < name.size() && IsControl(name[at]); ++at)
            quoted += Escaped(name[at]);
        quoted += "''";
    }
    quoted += '\'';
    if (quoted.ends_with("'''"))
        quoted.resize(quoted.size() - 2);
    return quoted;
}

} // namespace kestrane::cli
