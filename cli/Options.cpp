#include "cli/Options.h"
#include "cli/PathText.h"
#include "cli/Processors.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <filesystem>

#if !defined(KESTRANE_VERSION)
#define KESTRANE_VERSION "unknown"
#endif

namespace kestrane::cli {

namespace {

constexpr const char* Name = "kestrane-optimize";

constexpr const char* Help =
    "Usage: kestrane-optimize [OPTION]... FILE...\n"
    "Packs the used colour-table entries of each 256-colour BMP file at the front of its table,\n"
    "rewrites the pixels to match and saves the file in place.\n"
    "\n"
    "      --bevels       also add a dark (60 %) and a light (140 %) shade of each used colour\n"
    "  -j, --jobs N       work on N files at once (default: the number of processors)\n"
    "      --check        write nothing; say whether each file would change\n"
    "  -o, --output FILE  write the one FILE's result to FILE instead ('-': standard output)\n"
    "      --dir DIR      write each result under DIR, at the FILE's path from the current\n"
    "                     directory, making directories as needed\n"
    "  -r, --recursive    a directory means every *.bmp file under it\n"
    "  -p, --preserve     keep the modification and access times\n"
    "  -q, --quiet        print only refusals and errors (with --check: and the files\n"
    "                     that would change)\n"
    "  -v, --verbose      also print the used entries and whether bytes changed\n"
    "      --json         print one JSON object per file on standard output\n"
    "      --version      show the version\n"
    "  -h, --help         show this text\n"
    "\n"
    "FILE '-' alone reads standard input and writes standard output.\n"
    "Prints FILE: MESSAGE for each file, completions on standard output, the rest on standard\n"
    "error, and a summary after more than one file. Exit status: 0 when every file was\n"
    "optimized (with --check: when none would change), 1 when any was refused or failed (or\n"
    "would change), 2 for a usage error.\n";

EarlyExit UsageError(const std::string& what) {
    return {2, std::string(Name) + ": " + what +
                   "\nUsage: kestrane-optimize [OPTION]... FILE...\n"
                   "Try 'kestrane-optimize --help' for more information.\n"};
}

std::optional<unsigned> WholeNumber(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// Whether `file` lies under the current directory, where --dir can mirror its path.
bool UnderCurrentDirectory(const std::string& file) {
    std::error_code error;
    const std::filesystem::path relative =
        std::filesystem::absolute(PathOf(file), error)
            .lexically_normal()
            .lexically_relative(std::filesystem::current_path(error));
    return !error && !relative.empty() && *relative.begin() != "..";
}

// The rules between options that the parser does not know.
std::optional<EarlyExit> Inconsistency(const ToolOptions& options) {
    if (options.files.empty())
        return UsageError("no file given");
    if (std::any_of(options.files.begin(), options.files.end(),
                    [](const std::string& file) { return file.empty(); }))
        return UsageError("an empty argument is not a file name");
    const bool standardInput =
        std::find(options.files.begin(), options.files.end(), "-") != options.files.end();
    if (standardInput && options.files.size() > 1)
        return UsageError("'-' (standard input) must be the only FILE");
    if (options.output && options.directory)
        return UsageError("--output and --dir do not go together");
    if (options.check && (options.output || options.directory))
        return UsageError("--check writes nothing, so it takes no --output or --dir");
    if (options.output && (options.files.size() != 1 || options.recursive))
        return UsageError("--output takes exactly one FILE");
    if (options.output && options.output->empty())
        return UsageError("an empty argument is not a file name");
    if (options.directory && options.directory->empty())
        return UsageError("an empty argument is not a directory name");
    if (options.directory && standardInput)
        return UsageError("--dir needs files, not standard input");
    if (options.json && options.ToStandardOutput())
        return UsageError("--json needs standard output, which the picture takes here");
    if (options.directory) {
        for (const std::string& file : options.files) {
            if (!UnderCurrentDirectory(file))
                return UsageError("--dir: " + file + " is not under the current directory");
        }
    }
    return std::nullopt;
}

} // namespace

std::variant<ToolOptions, EarlyExit> ParseOptions(const std::vector<std::string>& arguments) {
    ToolOptions options;
    options.jobs = UsableProcessors();
    std::string jobs;
    bool help = false;
    bool version = false;
    std::string output, directory;

    CLI::App app(Help, Name);
    app.set_help_flag();
    app.allow_extras(false);
    app.add_flag("--bevels", options.bevels);
    app.add_option("-j,--jobs", jobs);
    app.add_flag("--check", options.check);
    CLI::Option* outputOption = app.add_option("-o,--output", output);
    CLI::Option* directoryOption = app.add_option("--dir", directory);
    app.add_flag("-r,--recursive", options.recursive);
    app.add_flag("-p,--preserve", options.preserve);
    CLI::Option* quiet = app.add_flag("-q,--quiet", options.quiet);
    app.add_flag("-v,--verbose", options.verbose)->excludes(quiet);
    app.add_flag("--json", options.json);
    app.add_flag("--version", version);
    app.add_flag("-h,--help", help);
    app.add_option("FILE", options.files);

    // The parser takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return UsageError(error.what());
    }
    if (help)
        return EarlyExit{0, Help};
    if (version)
        return EarlyExit{0, std::string(Name) + " " KESTRANE_VERSION "\n"};
    if (!jobs.empty() || app.count("--jobs") > 0) {
        const std::optional<unsigned> value = WholeNumber(jobs);
        if (!value)
            return UsageError("--jobs needs a whole number of at least 1");
        options.jobs = *value;
    }
    if (outputOption->count() > 0)
        options.output = output;
    if (directoryOption->count() > 0)
        options.directory = directory;
    if (std::optional<EarlyExit> error = Inconsistency(options))
        return *error;
    return options;
}

} // namespace kestrane::cli
