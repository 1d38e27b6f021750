#include "platform/WideText.h"
#include "platform/browse/DirectoryListing.h"

#include <windows.h>

namespace kestrane::platform::browse {

std::vector<std::string> ReadNames(const std::string& directory, EntryKind kind) {
    std::vector<std::string> names;
    std::u16string pattern = WidenText(directory);
    if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/')
        pattern += u'\\';
    pattern += u'*';
    const std::wstring widePattern(pattern.begin(), pattern.end());
    WIN32_FIND_DATAW entry{};
    const HANDLE listing =
        FindFirstFileExW(widePattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return names;
    // The same names are hidden as elsewhere, and besides them what Windows hides.
    constexpr DWORD Hidden = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE;
    do {
        const bool directoryEntry = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (entry.cFileName[0] == L'.' || (entry.dwFileAttributes & Hidden) != 0 ||
            directoryEntry != (kind == EntryKind::Directory))
            continue;
        const std::wstring name(entry.cFileName);
        names.push_back(NarrowText(std::u16string(name.begin(), name.end())));
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    return names;
}

} // namespace kestrane::platform::browse
