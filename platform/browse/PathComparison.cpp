/*
 * Turns paths into keys for an equality test: case-folded where the native separator is a
 * backslash, otherwise one element for each byte.
 */
#include "platform/browse/PathComparison.h"

#include "platform/browse/CaseFolding.h"
#include "platform/browse/FileName.h"

namespace kestrane::platform::browse {

std::u32string ComparablePath(std::string_view path) {
    if (NativeSeparator == '\\')
        return FoldedName(path);
    return {path.begin(), path.end()};
}

bool SamePath(std::string_view a, std::string_view b) {
    return ComparablePath(a) == ComparablePath(b);
}

} // namespace kestrane::platform::browse
