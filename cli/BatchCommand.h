#pragma once

#include "cli/FileReport.h"
#include "cli/Options.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kestrane::cli {

// What the optimize command made of one file, as the window's tests compare it.
struct FileOutcome {
    bool completed = false; // "Optimaztion complete." was shown
    std::string message;    // the box's text, or the escaped error's message and its full stop
};

// Runs the optimize command on one file with a cursor that does nothing and a message box that
// only records what it would show.
FileOutcome OptimizeOneFile(const std::string& fileName, bool bevels,
                            platform::FileSystem& fileSystem = platform::SystemFileSystem());

// Asked before each file is started; once it says so, no further file is.
using StopRequested = std::function<bool()>;

// Works through the files of `options`, `jobs` at a time (fewer when the system will not start
// that many), each file by the same command; a large picture borrows the turns that no other file
// has for its remap's helper threads. A file whose save waits for the disk leaves its turn to
// another meanwhile, so that more files than `jobs` may be under way (a bounded number), their
// flushes reaching the disk together. Finished files are let go of once their lines are printed,
// and no file is started while a bounded number of lines wait, so memory does not grow with the
// batch. It reports each in the order given
// as soon as its turn comes (Report), then the summary; a progress bar on `err` when it is a
// terminal. When asked to stop, or when the output fails, it finishes the files under way and
// starts no others; the files it did not get to have no line. Returns the exit status: 0 when
// every file was optimized (with a check: when none would change), else 1.
// Every file is loaded and saved through `system`.
int RunBatch(const ToolOptions& options, std::ostream& out, std::ostream& err,
             const StopRequested& stopRequested = {},
             platform::FileSystem& system = platform::SystemFileSystem());

// The whole front end: parses the arguments, runs the batch and returns the exit status.
int RunOptimizeTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const StopRequested& stopRequested = {});

} // namespace kestrane::cli
