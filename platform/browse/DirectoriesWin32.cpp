/*
 * Gives the directory functions their Windows form. Names come in as 8-bit text, are worked on as
 * wide text and go back through Narrow. EnterableDirectory keeps the plain full path for its
 * result and applies Long just for the system calls, so callers don't see the "\\?\" prefix it
 * adds. NearestExistingDirectory repeats that check level by level, with RootLength as the limit.
 */
#include "platform/WideText.h"
#include "platform/browse/Directories.h"

#include <algorithm>
#include <windows.h>

namespace kestrane::platform::browse {

namespace {

std::wstring Wide(const std::string& narrow) {
    const std::u16string wide = WidenText(narrow);
    return {wide.begin(), wide.end()};
}

// What the system's calls are given: the form that is not held to 260 characters.
std::wstring Long(const std::wstring& full) {
    // The cast works because wchar_t is a 16-bit unit on Windows. The path must already be full:
    // LongPathForm returns a relative one unchanged.
    const std::u16string path = LongPathForm(
        std::u16string_view(reinterpret_cast<const char16_t*>(full.data()), full.size()));
    return {path.begin(), path.end()};
}

std::string Narrow(const std::wstring& wide) {
    return NarrowText(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// An empty result means that the system could not read the name; EnterableDirectory turns that
// into its exception.
std::wstring FullPath(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return {};
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// The name an open directory has for the system, in the drive-letter form where there is one:
// links resolved and every part in the letter case it has on disk.
std::wstring FinalPath(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        // Empty on failure, in which case the caller keeps the path it already has.
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length);
    }
    // This prefix is tested first because it also begins with the shorter one below. Dropping its
    // 8 characters turns "\\?\UNC\server\share" into "server\share", and the two backslashes are
    // put back in front.
    if (path.starts_with(L"\\\\?\\UNC\\"))
        return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\"))
        return path.substr(4);
    return path;
}

// How long the root of a full path is: "C:\" or "\\server\share\".
std::size_t RootLength(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':')
        return 3;
    if (path.starts_with(L"\\\\")) {
        // In "\\server\share\dir" the separators are found at 8 and 14, so the root is 15
        // characters long. Where no separator follows the share, the whole path is the root.
        const std::size_t share = path.find(L'\\', 2);
        const std::size_t end = share == std::wstring::npos ? share : path.find(L'\\', share + 1);
        return end == std::wstring::npos ? path.size() : end + 1;
    }
    return 0;
}

} // namespace

std::string CurrentDirectory() {
    // With no buffer the call returns the size needed, ending null included; the second call
    // returns the length without it. A second result that is not smaller means the directory
    // changed to a longer one in between, and nothing usable was written.
    const DWORD length = GetCurrentDirectoryW(0, nullptr);
    std::wstring directory(length, L'\0');
    const DWORD got = GetCurrentDirectoryW(length, directory.data());
    if (got == 0 || got >= length)
        throw EDirectoryError("Cannot find the current directory");
    directory.resize(got);
    return Narrow(directory);
}

std::string EnterableDirectory(const std::string& directory) {
    const auto refused = [&] { return EDirectoryError("Cannot open directory " + directory); };
    std::wstring full = FullPath(Wide(directory));
    if (full.empty())
        throw refused();
    const DWORD attributes = GetFileAttributesW(Long(full).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        throw refused();
    // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. No access rights are asked
    // for, since the handle just serves to find the final name, and full sharing keeps it from
    // getting in the way of other users of the directory.
    HANDLE handle =
        CreateFileW(Long(full).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Failing to open the handle is not an error here: full then keeps the name from FullPath,
    // with links unresolved and the letter case as given.
    if (handle != INVALID_HANDLE_VALUE) {
        if (std::wstring final = FinalPath(handle); !final.empty())
            full = std::move(final);
        CloseHandle(handle);
    }
    // "C:\dir\" loses its backslash, but "C:\" is no longer than its root and keeps it; "C:" alone
    // would mean the current directory on that drive.
    if (full.size() > RootLength(full) && full.ends_with(L'\\'))
        full.pop_back();
    // Entered means listed: a directory whose names cannot be read is refused here, not shown
    // empty.
    WIN32_FIND_DATAW found{};
    // A root already ends in a backslash, so a second one is not added before the pattern.
    const std::wstring all = Long(full.ends_with(L'\\') ? full + L'*' : full + L"\\*");
    HANDLE listing =
        FindFirstFileExW(all.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE)
        throw refused();
    FindClose(listing);
    return Narrow(full);
}

std::string NearestExistingDirectory(const std::string& directory) {
    std::wstring level = Wide(directory);
    while (true) {
        try {
            return EnterableDirectory(Narrow(level));
        } catch (const EDirectoryError&) {
        }
        // Up one level, never above the root: "C:\" or "\\server\share\".
        const std::size_t root = RootLength(level);
        // From "C:\a\b" the separator at 4 gives "C:\a". There it is found at 2, inside the root
        // of length 3, so "C:\" is returned without being tried. A name without a root comes back
        // as it stands.
        const std::size_t separator = level.find_last_of(L"\\/");
        if (root == 0 || separator == std::wstring::npos || separator < root)
            return Narrow(root == 0 ? level : level.substr(0, root));
        level.erase(std::max(separator, root));
    }
}

TPathKind KindOfPath(const std::string& path) {
    // LongPath rather than Long, because the path may be relative and has to be made full first.
    const std::u16string wide = LongPath(WidenText(path));
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(wide.c_str()));
    // Whatever makes the query fail counts as Missing, not just a name that isn't there.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return TPathKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TPathKind::Directory : TPathKind::Other;
}

} // namespace kestrane::platform::browse
