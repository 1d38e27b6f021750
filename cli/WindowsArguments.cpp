#include "cli/WindowsArguments.h"

#include "platform/WideText.h"

#include <algorithm>
#include <windows.h>

namespace kestrane::cli {

namespace {

std::string Narrow(std::wstring_view text) {
    return platform::NarrowText(std::u16string(text.begin(), text.end()));
}

// By the invariant rules, as file systems compare names, and without the window library, whose
// loading would keep logoff and shutdown from reaching the command.
std::wstring Upper(std::wstring_view text) {
    std::wstring upper(text);
    if (!upper.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(),
                      static_cast<int>(text.size()), upper.data(), static_cast<int>(upper.size()),
                      nullptr, nullptr, 0);
    return upper;
}

bool HasWildcard(std::wstring_view text) {
    return text.find_first_of(L"*?") != std::wstring_view::npos;
}

} // namespace

bool MatchesWildcard(std::wstring_view name, std::wstring_view pattern) {
    const std::wstring text = Upper(name);
    const std::wstring wanted = Upper(pattern);
    // The last * seen and where in the name it took up matching: on a mismatch it takes one
    // more character.
    std::size_t at = 0, from = 0;
    std::size_t star = std::wstring::npos, starAt = 0;
    while (at < text.size()) {
        if (from < wanted.size() && (wanted[from] == L'?' || wanted[from] == text[at])) {
            ++at;
            ++from;
        } else if (from < wanted.size() && wanted[from] == L'*') {
            star = from++;
            starAt = at;
        } else if (star != std::wstring::npos) {
            from = star + 1;
            at = ++starAt;
        } else {
            return false;
        }
    }
    while (from < wanted.size() && wanted[from] == L'*')
        ++from;
    return from == wanted.size();
}

std::vector<std::string> ExpandWildcards(const std::wstring& argument) {
    const std::size_t slash = argument.find_last_of(L"\\/");
    std::wstring directory = slash == std::wstring::npos ? L"" : argument.substr(0, slash + 1);
    if (directory.empty() && argument.size() >= 2 && argument[1] == L':')
        directory = argument.substr(0, 2); // "C:*.bmp": the drive's current directory
    const std::wstring pattern = argument.substr(directory.size());
    std::vector<std::pair<std::wstring, std::wstring>> found; // upper-case name, name
    if (!HasWildcard(directory)) {
        WIN32_FIND_DATAW entry{};
        // In the form that takes a directory at any depth.
        const std::u16string every =
            platform::LongPath(std::u16string(directory.begin(), directory.end()) + u"*");
        const HANDLE search =
            FindFirstFileExW(std::wstring(every.begin(), every.end()).c_str(), FindExInfoBasic,
                             &entry, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                // The long name is matched, not the short one Windows' own search also tries.
                const std::wstring name = entry.cFileName;
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                    MatchesWildcard(name, pattern))
                    found.emplace_back(Upper(name), name);
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
    }
    if (found.empty())
        return {Narrow(argument)};
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& [key, name] : found)
        names.push_back(Narrow(directory + name));
    return names;
}

std::vector<std::string> WindowsArguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        const bool option = !optionsEnded && argument.size() > 1 && argument[0] == L'-';
        if (!optionsEnded && argument == L"--")
            optionsEnded = true;
        if (option || !HasWildcard(argument) || argument.starts_with(L"\\\\?\\")) {
            arguments.push_back(Narrow(argument));
            continue;
        }
        for (std::string& name : ExpandWildcards(argument))
            arguments.push_back(std::move(name));
    }
    return arguments;
}

} // namespace kestrane::cli
