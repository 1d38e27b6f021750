#include "cli/WindowsArguments.h"

#include "platform/CommandLine.h"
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

// `name` found in `directory`. One that ends in a dot or a space is read without them in the
// usual form of a path, which names another file: it goes on in the form taken as it stands.
std::string FoundName(const std::wstring& directory, const std::wstring& name) {
    if (!name.ends_with(L'.') && !name.ends_with(L' '))
        return Narrow(directory + name);
    std::u16string whole = platform::LongPath(
        directory.empty() ? u"." : std::u16string(directory.begin(), directory.end()));
    if (!whole.ends_with(u'\\'))
        whole += u'\\';
    return platform::NarrowText(whole + std::u16string(name.begin(), name.end()));
}

bool HasWildcard(std::wstring_view text) {
    return text.find_first_of(L"*?") != std::wstring_view::npos;
}

// Whether the command line asks for -r, read by the option parser's rules: flags together after
// one "-", a value joined on or in the next argument, nothing an option after "--".
bool AsksForRecursion(const std::vector<std::wstring>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring_view argument = arguments[i];
        if (argument == L"--")
            return false;
        if (argument == L"--recursive")
            return true;
        if (argument == L"--jobs" || argument == L"--output" || argument == L"--dir") {
            ++i;
            continue;
        }
        if (argument.starts_with(L"--") || argument.size() < 2 || argument[0] != L'-')
            continue;
        for (std::size_t letter = 1; letter < argument.size(); ++letter) {
            if (argument[letter] == L'r')
                return true;
            if (argument[letter] == L'j' || argument[letter] == L'o') {
                if (letter + 1 == argument.size())
                    ++i;
                break;
            }
        }
    }
    return false;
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

std::vector<std::string> ExpandWildcards(const std::wstring& argument, bool directoriesToo) {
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
                const bool isDirectory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                if ((directoriesToo ? name != L"." && name != L".." : !isDirectory) &&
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
        names.push_back(FoundName(directory, name));
    return names;
}

std::vector<std::string> WindowsArguments(std::wstring_view commandLine) {
    std::vector<std::wstring> words;
    for (const std::u16string& word : platform::CommandLineWords(std::u16string_view(
             reinterpret_cast<const char16_t*>(commandLine.data()), commandLine.size())))
        words.emplace_back(word.begin(), word.end());
    std::vector<std::string> arguments;
    const bool recursive = AsksForRecursion(words);
    bool optionsEnded = false;
    for (const std::wstring& argument : words) {
        const bool option = !optionsEnded && argument.size() > 1 && argument[0] == L'-';
        if (!optionsEnded && argument == L"--")
            optionsEnded = true;
        if (option || !HasWildcard(argument) || argument.starts_with(L"\\\\?\\")) {
            arguments.push_back(Narrow(argument));
            continue;
        }
        for (std::string& name : ExpandWildcards(argument, recursive))
            arguments.push_back(std::move(name));
    }
    return arguments;
}

} // namespace kestrane::cli
