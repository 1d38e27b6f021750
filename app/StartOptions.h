#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrane::app {

// What the command line asks for that needs no window: the help or the version, as the text that
// answers it. They count before a "--" only; after it every argument is a file's name.
std::optional<std::string> InformationAnswer(const std::vector<std::string>& arguments);

// The files and folders to open: the arguments without the first "--".
std::vector<std::string> PathArguments(const std::vector<std::string>& arguments);

// The window opens one file or folder. Given more, it opens the first and says so on standard
// error in this line; none for one or none.
std::optional<std::string> LeftPathsWarning(const std::vector<std::string>& paths);

} // namespace kestrane::app
