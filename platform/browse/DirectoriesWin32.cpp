#include "platform/WideText.h"
#include "platform/browse/Directories.h"

#include <windows.h>

namespace kestrane::platform::browse {

namespace {

std::wstring Wide(const std::string& text) {
    const std::u16string wide = WidenText(text);
    return {wide.begin(), wide.end()};
}

std::string Narrow(const std::wstring& text) {
    return NarrowText(std::u16string(text.begin(), text.end()));
}

struct CloseHandleOnExit {
    HANDLE handle;
    ~CloseHandleOnExit() { CloseHandle(handle); }
};

} // namespace

std::string CurrentDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
        if (length == 0)
            throw EDirectoryError("Cannot find the current directory");
        if (length < path.size()) {
            path.resize(length);
            return Narrow(path);
        }
        path.resize(length);
    }
}

std::string EnterableDirectory(const std::string& directory) {
    // The full path as the system would report it once current: drive letter, colon, the path
    // from the root with "\", and "." and ".." gone. Letter case stays as given.
    const std::wstring given = Wide(directory);
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
        if (length == 0)
            throw EDirectoryError("Cannot open directory " + directory);
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length);
    }
    // A drive's root keeps its separator ("C:\"); every other directory has none at the end.
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    // Opened as a directory that may be listed, or refused here.
    const HANDLE opened = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        throw EDirectoryError("Cannot open directory " + directory);
    const CloseHandleOnExit close{opened};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        throw EDirectoryError("Cannot open directory " + directory);
    return Narrow(path);
}

TPathKind KindOfPath(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return TPathKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TPathKind::Directory : TPathKind::Other;
}

bool SameDirectory(const std::string& a, const std::string& b) {
    const std::wstring wideA = Wide(a);
    const std::wstring wideB = Wide(b);
    return CompareStringOrdinal(wideA.data(), static_cast<int>(wideA.size()), wideB.data(),
                                static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

} // namespace kestrane::platform::browse
