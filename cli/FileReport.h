#pragma once

#include "optimizer/OptimizeCommand.h"

#include <cstddef>
#include <iosfwd>
#include <string>

namespace kestrane::cli {

// What became of one file. With a check, Optimized means that it would be.
enum class Outcome { Optimized, Unchanged, Refused, Failed };

struct FileResult {
    std::string name; // as given, or as found under a directory given
    Outcome outcome = Outcome::Failed;
    std::string message;    // with its full stop
    std::string outputName; // where the result was to go, when not the file itself
    // Why, in the system's or the file's terms, and what to do about it; for -v and --json.
    std::string reason;
    optimizer::CommandFindings findings;
    double seconds = 0;
};

struct ReportStyle {
    bool check = false;
    bool quiet = false;      // only refusals and failures
    bool verbose = false;    // the findings after the message
    bool json = false;       // JSON Lines on standard output instead of text
    bool linesToErr = false; // standard output carries the picture
};

// Writes what became of each file as the batch hands it over, one line per file: "FILE:
// MESSAGE" (the name quoted where it holds control characters), optimized and unchanged files
// on `out`, refused and failed ones on `err`; or with --json one object per file on `out`.
// Keeps the counts for the summary.
class Report {
public:
    Report(const ReportStyle& style, std::ostream& out, std::ostream& err);

    // Returns whether the line could be written.
    bool File(const FileResult& result);
    // Where File writes the result's line; nowhere when it is left out.
    std::ostream* StreamFor(const FileResult& result) const;
    // After more than one file, and not when quiet: the counts and the time taken, on `err`.
    void Summary(double seconds);

private:
    ReportStyle style_;
    std::ostream& out_;
    std::ostream& err_;
    std::size_t counts_[4] = {};
};

// The text for a file that a check found would or would not change.
std::string CheckMessage(bool wouldChange);

} // namespace kestrane::cli
