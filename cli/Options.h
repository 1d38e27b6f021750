#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrane::cli {

// What the command line asks for.
struct ToolOptions {
    bool bevels = false;
    unsigned jobs = 1;
    bool check = false;
    std::optional<std::string>
        output; // -o: the one input's result goes there ("-": standard output)
    std::optional<std::string> directory; // --dir: each result under it, at the input's path
    bool recursive = false;
    bool preserve = false;
    bool quiet = false;
    bool verbose = false;
    bool json = false;
    bool ignoreRefused = false; // refused files keep their line but do not fail the run
    std::vector<std::string> files;

    // "-" as the only file: the picture comes from standard input.
    bool FromStandardInput() const { return files.size() == 1 && files[0] == "-"; }
    // The picture itself goes to standard output, so the lines go elsewhere.
    bool ToStandardOutput() const {
        return !check && (output ? *output == "-" : FromStandardInput());
    }
};

// What to do instead of a batch: print `text` and end with `status` (--help and --version on
// standard output with 0, a usage error on standard error with 2).
struct EarlyExit {
    int status;
    std::string text;
};

// Parses the arguments, without the program's name.
std::variant<ToolOptions, EarlyExit> ParseOptions(const std::vector<std::string>& arguments);

// Prints the early exit's text and gives its status; 1 when the help or the version could not
// be written (a full device, a closed standard output), said on `err`.
int GiveEarlyExit(const EarlyExit& exit, std::ostream& out, std::ostream& err);

} // namespace kestrane::cli
