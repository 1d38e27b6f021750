/*
 * Sorts the command line into questions answered with text alone and paths for the window to open.
 * The functions keep no state and print nothing; the caller writes what they return.
 */
#include "app/StartOptions.h"

#include <algorithm>

namespace kestrane::app {

namespace {

constexpr const char* Help =
    "Usage: kestrane [OPTION] [FILE | DIRECTORY]\n"
    "Show the window that optimizes the colour table of 256-colour BMP files in place.\n"
    "Given a DIRECTORY, the window starts there; given a FILE, in the file's directory with\n"
    "the file selected. Of several, the first is opened. Nothing is optimized until asked.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Files are optimized without a window by kestrane-optimize.\n";

} // namespace

std::optional<std::string> InformationAnswer(const std::vector<std::string>& arguments) {
    // The first match in order wins: "--version --help" answers with the version, while "--
    // --help" answers nothing.
    for (const std::string& argument : arguments) {
        if (argument == "--")
            break;
        if (argument == "--help")
            return Help;
        // The pieces are joined at compile time, so KESTRANE_VERSION has to be a string literal.
        if (argument == "--version")
            return "kestrane " KESTRANE_VERSION "\n";
    }
    return std::nullopt;
}

std::vector<std::string> PathArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> paths = arguments;
    // Only the first separator goes: "a -- --" leaves "a" and "--", the latter a file's name.
    const auto separator = std::find(paths.begin(), paths.end(), "--");
    if (separator != paths.end())
        paths.erase(separator);
    return paths;
}

std::optional<std::string> LeftPathsWarning(const std::vector<std::string>& paths) {
    if (paths.size() < 2)
        return std::nullopt;
    return "kestrane: only the first of " + std::to_string(paths.size()) +
           " files and folders is opened\n";
}

} // namespace kestrane::app
