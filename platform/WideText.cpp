/*
 * Converts names between UTF-16 and 8-bit text, and rewrites absolute Windows paths into their
 * long form. NarrowText and WidenText walk the input once, gather one code value at a time and
 * hand it to AppendUtf8 or AppendUtf16; a lone surrogate travels as a value of its own both ways.
 * LongPathForm works on the text alone and asks the system nothing, while LongPath first has
 * Windows make the path absolute and then passes it on.
 */
#include "platform/WideText.h"

#include <cstdint>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestrane::platform {

namespace {

constexpr char32_t Replacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Doesn't reject surrogates, which is what lets a lone one through: 0xD83D takes the three-byte
// branch and becomes ED A0 BD.
void AppendUtf8(std::string& out, char32_t code) {
    const auto byte = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | code >> 6);
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | code >> 12);
        byte(0x80 | (code >> 6 & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | code >> 18);
        byte(0x80 | (code >> 12 & 0x3F));
        byte(0x80 | (code >> 6 & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t code) {
    if (code < 0x10000) {
        out.push_back(static_cast<char16_t>(code));
        return;
    }
    // Taking off 0x10000 leaves 20 bits, ten for each half: 0x1F600 gives 0xF600, whose upper bits
    // 0x3D make D83D and whose lower bits 0x200 make DE00.
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
}

} // namespace

std::string NarrowText(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t at = 0; at < wide.size(); ++at) {
        char32_t code = wide[at];
        // Both halves must be there and in this order. A high surrogate at the end or before
        // something else, or a low one by itself, keeps its own value and is written alone.
        if (IsHighSurrogate(code) && at + 1 < wide.size() && IsLowSurrogate(wide[at + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[at + 1] - 0xDC00);
            ++at;
        }
        AppendUtf8(out, code);
    }
    return out;
}

std::u16string WidenText(std::string_view narrow) {
    std::u16string out;
    // A sequence gives no more units than it has bytes (four bytes make two units), so this
    // reservation is enough for the whole result.
    out.reserve(narrow.size());
    std::size_t at = 0;
    while (at < narrow.size()) {
        const auto lead = static_cast<std::uint8_t>(narrow[at]);
        std::size_t length = lead < 0x80                   ? 1
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                             : lead >= 0xE0                ? 3
                             : lead >= 0xC2 && lead < 0xE0 ? 2
                                                           : 0;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        // The length check comes before the loop, which reads the following bytes without a bounds
        // check of its own.
        bool valid = length != 0 && at + length <= narrow.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<std::uint8_t>(narrow[at + i]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // Overlong forms and values past Unicode are not a character's; a surrogate's value
        // stands for the lone surrogate it came from.
        if (valid &&
            ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF))
            valid = false;
        // One byte is replaced, and reading starts again at the very next, so good text after a
        // broken sequence is kept: C3 followed by "A" gives U+FFFD and then "A".
        if (!valid) {
            out.push_back(static_cast<char16_t>(Replacement));
            ++at;
            continue;
        }
        AppendUtf16(out, code);
        at += length;
    }
    return out;
}

std::u16string LongPathForm(std::u16string_view absolute) {
    const auto isSeparator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    const auto separatorAt = [&](std::size_t at) {
        return at < absolute.size() && isSeparator(absolute[at]);
    };
    // Setting bit 0x20 turns a capital ASCII letter into its small one and brings no other
    // character into a to z, so one range test serves both cases.
    const char16_t letter = absolute.empty() ? u'\0' : static_cast<char16_t>(absolute[0] | 0x20);
    // The separator is required because "C:name" is relative to the drive's current directory;
    // such a path is returned unchanged.
    const bool drive = absolute.size() >= 3 && letter >= u'a' && letter <= u'z' &&
                       absolute[1] == u':' && separatorAt(2);
    // The fourth character must be a separator, so that "\\.x\share" is still read as a share on a
    // server named ".x".
    const bool device = separatorAt(0) && separatorAt(1) && absolute.size() >= 3 &&
                        (absolute[2] == u'?' || absolute[2] == u'.') &&
                        (absolute.size() == 3 || separatorAt(3));
    const bool share = separatorAt(0) && separatorAt(1) && !device;
    if (!drive && !share)
        return std::u16string(absolute);

    // The first two steps of a share name it; ".." goes no higher than they or the drive.
    const std::size_t fixed = share ? 2 : 0;
    // The steps are views into absolute, put together only at the end. "C:\a\.\b\..\c" leaves a
    // and c and gives "\\?\C:\a\c"; "\\srv\share\..\x" keeps srv and share and gives
    // "\\?\UNC\srv\share\x".
    std::vector<std::u16string_view> steps;
    // Position 2 lies just past "C:" or past the two separators that open a share.
    for (std::size_t at = 2; at < absolute.size();) {
        if (isSeparator(absolute[at])) {
            ++at;
            continue;
        }
        const std::size_t begin = at;
        while (at < absolute.size() && !isSeparator(absolute[at]))
            ++at;
        const std::u16string_view step = absolute.substr(begin, at - begin);
        if (steps.size() >= fixed && step == u".")
            continue;
        if (steps.size() >= fixed && step == u"..") {
            if (steps.size() > fixed)
                steps.pop_back();
            continue;
        }
        steps.push_back(step);
    }
    std::u16string out(u"\\\\?\\");
    if (drive)
        out += {absolute[0], u':'};
    else
        out += u"UNC";
    // The separator goes before a step, so a drive without steps is still "\\?\C:" after this loop
    // and needs the backslash added below.
    for (const std::u16string_view step : steps) {
        out += u'\\';
        out += step;
    }
    // A trailing separator may say that a directory is meant; a drive's root has one.
    if (isSeparator(absolute.back()) || (drive && steps.empty()))
        out += u'\\';
    return out;
}

#if defined(_WIN32)
std::u16string LongPath(std::u16string_view path) {
    if (path.size() >= 4 && (path[0] == u'\\' || path[0] == u'/') &&
        (path[1] == u'\\' || path[1] == u'/') && (path[2] == u'?' || path[2] == u'.'))
        return std::u16string(path);
    // The system's own reading of the name: relative to the current directory (or a drive's),
    // "/" as a separator, the trailing dots and spaces of a name dropped.
    const std::wstring text(path.begin(), path.end());
    // GetFullPathNameW returns the length without the ending null when the name fits, and the size
    // needed including the null when it doesn't. A result below full.size() therefore means
    // success; otherwise the buffer grows and the call is made again.
    std::wstring full(text.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return std::u16string(path);
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    return LongPathForm(std::u16string(full.begin(), full.end()));
}
#endif

} // namespace kestrane::platform
