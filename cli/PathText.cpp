/*
 * Converts names between 8-bit text and paths, and makes directories; on Windows both go through
 * UTF-16, elsewhere the bytes pass unchanged.
 */
#include "cli/PathText.h"

#if defined(_WIN32)
#include "platform/WideText.h"

#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kestrane::cli {

std::filesystem::path PathOf(const std::string& name) {
#if defined(_WIN32)
    const std::u16string wide = platform::WidenText(name);
    // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied as it is, surrogates included.
    return std::wstring(wide.begin(), wide.end());
#else
    return name;
#endif
}

std::string TextOf(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring& wide = path.native();
    return platform::NarrowText(std::u16string(wide.begin(), wide.end()));
#else
    return path.native();
#endif
}

bool MakeDirectory(const std::string& name) {
#if defined(_WIN32)
    // The runtime's own would use paths that stop at 260 characters.
    const std::u16string wide = platform::LongPath(platform::WidenText(name));
    return CreateDirectoryW(std::wstring(wide.begin(), wide.end()).c_str(), nullptr) != 0;
#else
    return mkdir(name.c_str(), 0777) == 0;
#endif
}

void MakeDirectories(const std::string& name) {
#if defined(_WIN32)
    // The runtime's own would use paths that stop at 260 characters.
    const std::u16string wide = platform::LongPath(platform::WidenText(name));
    const std::wstring path(wide.begin(), wide.end());
    // After "\\?\C:\" or "\\?\UNC\server\share\", each step in turn.
    std::size_t at = path.starts_with(L"\\\\?\\UNC\\") ? path.find(L'\\', path.find(L'\\', 8) + 1)
                                                       : path.find(L'\\', 4);
    // For "\\?\C:\a\b", `at` starts at 6, so the first pass makes "\\?\C:\a"; the second finds no
    // further separator, and substr up to npos makes the whole path. A trailing separator ends the
    // loop without another call. Steps already there fail harmlessly, so results go unchecked.
    while (at != std::wstring::npos && at + 1 < path.size()) {
        at = path.find(L'\\', at + 1);
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
#else
    // Taking an error code keeps a failure from throwing.
    std::error_code ignored;
    std::filesystem::create_directories(name, ignored);
#endif
}

} // namespace kestrane::cli
