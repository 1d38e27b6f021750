/*
 * Lists a directory on Windows through a find handle. The path is widened and given a wildcard,
 * and each name that passes the filters is narrowed again for the caller.
 */
#include "platform/WideText.h"
#include "platform/browse/DirectoryListing.h"

#include <windows.h>

namespace kestrane::platform::browse {

std::vector<std::string> ReadNames(const std::string& directory, EntryKind kind) {
    std::vector<std::string> names;
    // Not held to 260 characters.
    const std::u16string wide = LongPath(WidenText(directory));
    std::wstring all(wide.begin(), wide.end());
    // The search wants a pattern, not a folder: a path ending in "\" gets "*", another one "\*".
    all += all.ends_with(L'\\') ? L"*" : L"\\*";
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileExW(all.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                      nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return names;
    const bool directories = kind == EntryKind::Directory;
    // Opening the search already filled in the first entry, so the test comes after the body; a
    // "continue" still goes on to FindNextFileW.
    do {
        const std::wstring_view name = found.cFileName;
        // Hidden here is the attribute, which is how this system hides a name.
        if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))
            continue;
        if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directories)
            names.push_back(NarrowText(
                std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size())));
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
    return names;
}

} // namespace kestrane::platform::browse
