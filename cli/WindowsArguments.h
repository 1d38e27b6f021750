#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::cli {

// The arguments of the command line as Windows hands it over (UTF-16, whole), as the front end
// takes them: split by platform::CommandLineWords, as the window splits its own (a folder quoted
// with its last backslash kept), in UTF-8, and with the file names that * and ? stand for in place
// of each such argument, since no Windows shell expands them. Only the last part of a path is
// matched, without regard to case; the names that match are sorted, and an argument that matches
// nothing, an option or a \\?\ path stays as it is. Files only, unless the command line has -r,
// for which a directory stands for the pictures under it: then the directories that match too.
std::vector<std::string> WindowsArguments(std::wstring_view commandLine);

// Whether `name` fits `pattern`: * for any run of characters, ? for one, case ignored.
bool MatchesWildcard(std::wstring_view name, std::wstring_view pattern);

// The files in the directory `argument` names that match its last part, as above, and with
// `directoriesToo` the directories.
std::vector<std::string> ExpandWildcards(const std::wstring& argument, bool directoriesToo = false);

} // namespace kestrane::cli
