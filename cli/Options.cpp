/*
 * Turns the argument list into either a consistent ToolOptions or an EarlyExit that replaces the
 * run. ParseOptions first sorts each argument into files, flags and options with a value, using
 * two tables that point at where the results go. Only then does it answer --help and --version,
 * convert the job count and apply the rules that need the whole command line, some of which ask
 * the file system. The first error found ends the parsing, so there is one message at most.
 * GiveEarlyExit prints such an ending and turns it into the exit status.
 */
#include "cli/Options.h"

#include "cli/NameQuoting.h"
#include "cli/OutputPlace.h"
#include "cli/Processors.h"
#include "cli/StandardStreams.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <ostream>

#if !defined(KESTRANE_VERSION)
// Must be a string literal when the build defines it, since the --version text joins it to its
// neighbours by literal concatenation.
#define KESTRANE_VERSION "unknown"
#endif

namespace kestrane::cli {

namespace {

constexpr const char* Name = "kestrane-optimize";

constexpr const char* Help =
    "Usage: kestrane-optimize [OPTION]... FILE...\n"
    "Packs the used colour-table entries of each 256-colour BMP file at the front of\n"
    "its table, rewrites the pixels to match and saves the file in place.\n"
    "\n"
    "      --bevels       also add a dark (60 %) and a light (140 %) shade of each\n"
    "                     used colour, where three times the used colours fit in\n"
    "                     the table and in 236 entries\n"
    "  -j, --jobs N       work on N files at once (default: the number of\n"
    "                     processors)\n"
    "      --check        write nothing; say whether each file would change\n"
    "  -o, --output FILE  write the one FILE's result to FILE instead ('-': standard\n"
    "                     output)\n"
    "      --dir DIR      write each result under DIR, at the FILE's path from the\n"
    "                     current directory (from outside it: without its leading\n"
    "                     '/' or '../'), making directories as needed\n"
    "  -r, --recursive    a directory means every *.bmp file under it\n"
    "  -p, --preserve     keep the modification and access times\n"
    "  -q, --quiet        print only refusals and errors (with --check: and the\n"
    "                     files that would change)\n"
    "  -v, --verbose      also print the used entries and whether bytes changed\n"
    "      --json         print one JSON object per file on standard output\n"
    "      --ignore-refused\n"
    "                     a file refused (not a 256-colour uncompressed BMP file,\n"
    "                     too many colours) is reported but does not make the exit\n"
    "                     status 1\n"
    "      --version      show the version\n"
    "  -h, --help         show this text\n"
    "\n"
    "FILE '-' alone reads standard input and writes standard output.\n"
    "Prints FILE: MESSAGE for each file, completions on standard output, the rest on\n"
    "standard error, and a summary after more than one file. Exit status: 0 when\n"
    "every file was optimized (with --check: when none would change), 1 when any was\n"
    "refused or failed (or would change), 2 for a usage error.\n";

// `what` comes without a final full stop or newline, as the usage lines are joined on here.
// GiveEarlyExit prints the text as it stands.
EarlyExit UsageError(const std::string& what) {
    return {2, std::string(Name) + ": " + what +
                   "\nUsage: kestrane-optimize [OPTION]... FILE...\n"
                   "Try 'kestrane-optimize --help' for more information.\n"};
}

// An argument inside a message: in quotes, or quoted as a file name is where it holds control
// characters, so that the message stays one line.
std::string Quoted(const std::string& argument) {
    // QuoteName gives a printable argument back unchanged, so a difference means that the quotes
    // are already there and a second pair would spoil them.
    const std::string shown = QuoteName(argument);
    return shown == argument ? "'" + argument + "'" : shown;
}

// The whole text must be the number: "4x" stops before its end, while "", "+4", " 4" and "-1" do
// not parse at all. A value too large for unsigned is an error rather than wrapped, and 0 is
// refused because no work could be done with no jobs.
std::optional<unsigned> WholeNumber(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// The rules between options that the parser does not know.
std::optional<EarlyExit> Inconsistency(const ToolOptions& options) {
    // Runs after ParseOptions has folded an output that is really standard output into "-", which
    // the --json rule below depends on through ToStandardOutput. The order of the tests decides
    // which message is given when several rules are broken.
    if (options.files.empty())
        return UsageError("no file given");
    if (std::any_of(options.files.begin(), options.files.end(),
                    [](const std::string& file) { return file.empty(); }))
        return UsageError("an empty argument is not a file name");
    // The "-" is found by its text alone, so it means standard input even after "--"; a file of
    // that name is given as "./-".
    const bool standardInput =
        std::find(options.files.begin(), options.files.end(), "-") != options.files.end();
    if (standardInput && options.files.size() > 1)
        return UsageError("'-' (standard input) must be the only FILE");
    if (options.quiet && options.verbose)
        return UsageError("--quiet and --verbose do not go together");
    if (options.output && options.directory)
        return UsageError("--output and --dir do not go together");
    if (options.check && (options.output || options.directory))
        return UsageError("--check writes nothing, so it takes no --output or --dir");
    // With -r even a single FILE may be a directory that stands for many results, so it is refused
    // as well.
    if (options.output && (options.files.size() != 1 || options.recursive))
        return UsageError("--output takes exactly one FILE");
    // "--output=" sets the option to an empty string, which is not the same as leaving it out.
    if (options.output && options.output->empty())
        return UsageError("an empty argument is not a file name");
    if (options.directory && options.directory->empty())
        return UsageError("an empty argument is not a directory name");
    if (options.directory && standardInput)
        return UsageError("--dir needs files, not standard input");
    // With --check no picture is written, so "--check --json -" passes.
    if (options.json && options.ToStandardOutput())
        return UsageError("--json needs standard output, which the picture takes here");
    // Comes last because it looks at the file system, and because by now the directory and each
    // file are known to be non-empty and none of the files is "-".
    if (options.directory) {
        if (std::optional<std::string> conflict =
                OutputConflict(*options.directory, options.files, options.recursive))
            return UsageError(*conflict);
    }
    return std::nullopt;
}

} // namespace

std::variant<ToolOptions, EarlyExit> ParseOptions(const std::vector<std::string>& arguments) {
    ToolOptions options;
    options.jobs = UsableProcessors();
    bool help = false;
    bool version = false;
    // Kept as text until all arguments are read, so only the last count given is checked: "-j x -j
    // 2" means 2.
    std::optional<std::string> jobs;

    struct Flag {
        char shortName; // 0 for none
        const char* longName;
        bool* value;
    };
    // The pointers lead into `options` and the locals above, so the tables serve this call only. A
    // flag can only be switched on, which makes repeating it harmless.
    const Flag flags[] = {
        {0, "bevels", &options.bevels},
        {0, "check", &options.check},
        {'r', "recursive", &options.recursive},
        {'p', "preserve", &options.preserve},
        {'q', "quiet", &options.quiet},
        {'v', "verbose", &options.verbose},
        {0, "json", &options.json},
        {0, "ignore-refused", &options.ignoreRefused},
        {0, "version", &version},
        {'h', "help", &help},
    };
    // An option that takes a value: where the value goes, what it needs, and for --jobs the
    // name it was given by, for the message.
    std::string jobsName;
    struct Valued {
        char shortName;
        const char* longName;
        const char* needs;
        std::optional<std::string>* value;
        std::string* givenAs;
    };
    const Valued valued[] = {
        {'j', "jobs", "a whole number of at least 1", &jobs, &jobsName},
        {'o', "output", "a file name", &options.output, nullptr},
        {0, "dir", "a directory name", &options.directory, nullptr},
    };
    const auto take = [](const Valued& option, const std::string& given, std::string value) {
        *option.value = std::move(value);
        // Only the job count is checked later, when the spelling used (-j or --jobs) would
        // otherwise be lost.
        if (option.givenAs != nullptr)
            *option.givenAs = given;
    };

    bool optionsEnded = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        // A file does not end the options, so "a.bmp -q" still sets quiet. An empty argument
        // counts as a file here and is refused by Inconsistency.
        if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
            options.files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            // In "--jobs=4" the sign is at 6, so 4 characters from 2 on give "jobs". Only the
            // first sign splits, so "--dir=a=b" names the directory "a=b". Names must match in
            // full; abbreviations are unknown options.
            const std::string name =
                argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const std::string given = "--" + name;
            if (const auto* flag = std::find_if(std::begin(flags), std::end(flags),
                                                [&](const Flag& f) { return name == f.longName; });
                flag != std::end(flags)) {
                // Even "--check=" with nothing after the sign is refused.
                if (equals != std::string::npos)
                    return UsageError(given + " takes no value");
                *flag->value = true;
                continue;
            }
            const auto* option = std::find_if(std::begin(valued), std::end(valued),
                                              [&](const Valued& v) { return name == v.longName; });
            if (option == std::end(valued))
                return UsageError("unknown option " + Quoted(given));
            // The next argument is taken whatever it looks like: "--output --check" names a file
            // "--check", and "-o -" can name standard output.
            if (equals != std::string::npos)
                take(*option, given, argument.substr(equals + 1));
            else if (at + 1 < arguments.size())
                take(*option, given, arguments[++at]);
            else
                return UsageError(given + " needs " + option->needs);
            continue;
        }
        // Short options, any number of flags together, the last may be one with its value
        // joined on or in the next argument.
        for (std::size_t letter = 1; letter < argument.size(); ++letter) {
            const char name = argument[letter];
            const std::string given = std::string("-") + name;
            if (const auto* flag = std::find_if(
                    std::begin(flags), std::end(flags),
                    [&](const Flag& f) { return f.shortName != 0 && name == f.shortName; });
                flag != std::end(flags)) {
                *flag->value = true;
                continue;
            }
            const auto* option =
                std::find_if(std::begin(valued), std::end(valued), [&](const Valued& v) {
                    return v.shortName != 0 && name == v.shortName;
                });
            // `given` holds a single byte, so the first byte of a longer UTF-8 character is shown
            // escaped, as '-'$'\303' for 0xc3.
            if (option == std::end(valued))
                return UsageError("unknown option " + Quoted(given));
            // In "-vj8" the v is a flag and the "8" left after j is its value. In "-jv" the "v" is
            // the value, which WholeNumber refuses later.
            if (letter + 1 < argument.size())
                take(*option, given, argument.substr(letter + 1));
            else if (at + 1 < arguments.size())
                take(*option, given, arguments[++at]);
            else
                return UsageError(given + " needs " + option->needs);
            // The rest of the argument was the value, or there was none; reading on would take the
            // value's letters for options.
            break;
        }
    }
    // Asked after the loop, so an unknown option is an error even beside --help, while a missing
    // FILE or a bad job count is not. --help wins over --version.
    if (help)
        return EarlyExit{0, Help};
    if (version)
        return EarlyExit{0, std::string(Name) + " " KESTRANE_VERSION "\n"};
    if (jobs) {
        const std::optional<unsigned> value = WholeNumber(*jobs);
        if (!value)
            return UsageError(jobsName + " needs a whole number of at least 1");
        options.jobs = *value;
    }
    // An output that is the very file standard output goes to (/dev/stdout, or the name the
    // shell redirected it to) is standard output: the picture goes there and the line to
    // standard error, as with "-", rather than the line into the picture.
    if (options.output && *options.output != "-" && StandardOutputIsFile(*options.output))
        options.output = "-";
    if (std::optional<EarlyExit> error = Inconsistency(options))
        return *error;
    // Standard output sent into a file this run saves would put the lines into the picture (a
    // file written in place), or into the old file that the save removes.
    if (!options.check && !options.output && StandardOutputIsRegularFile()) {
        // With "--dir out a.bmp" the name compared is out/a.bmp, the result, and not a.bmp, which
        // is only read.
        for (const std::string& file : options.files) {
            const std::string written =
                options.directory ? MirroredPath(*options.directory, file) : file;
            // For "-" standard output is the intended place of the picture, so there is nothing to
            // refuse.
            if (file != "-" && StandardOutputIsFile(written))
                return UsageError("standard output goes to " + Quoted(written) +
                                  ", which this run writes");
        }
    }
    return options;
}

int GiveEarlyExit(const EarlyExit& exit, std::ostream& out, std::ostream& err) {
    if (exit.status != 0) {
        err << exit.text << std::flush;
        return exit.status;
    }
    // Cleared so that a value left by an earlier call is not reported as the reason. The flush
    // makes a failed write show in `out` before the status is chosen.
    errno = 0;
    out << exit.text << std::flush;
    if (out)
        return 0;
    // The reason where the system gave one (the stream on Windows gives none).
    const int reason = errno;
    // The reason was copied first, as writing to `err` may itself change errno.
    err << Name << ": write error" << (reason != 0 ? std::string(": ") + std::strerror(reason) : "")
        << '\n'
        << std::flush;
    return 1;
}

} // namespace kestrane::cli
