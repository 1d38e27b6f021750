#pragma once

#include "platform/FileSystem.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kestrane::cli {

// What the optimize command made of one file, as the batch reports it.
struct FileOutcome {
    bool completed = false; // "Optimaztion complete." was shown
    std::string message;    // the box's text, or the escaped error's message and its full stop
};

// Runs the optimize command on one file with a cursor that does nothing and a message box that
// only records what it would show.
FileOutcome OptimizeOneFile(const std::string& fileName, bool bevels,
                            platform::FileSystem& fileSystem = platform::SystemFileSystem());

struct BatchOptions {
    bool bevels = false;
    unsigned jobs = 1;
    std::vector<std::string> files;
};

// Asked before each file is started; once it says so, no further file is.
using StopRequested = std::function<bool()>;

// Optimizes every file, `jobs` at a time (fewer when the system will not start that many), each
// file by the same single-threaded command. A file whose save waits for the disk to take its
// bytes leaves its turn to another meanwhile, so that more files than `jobs` may be under way
// (a bounded number), their flushes reaching the disk together. Prints "FILE: MESSAGE" for each, in
// the order given, as soon as its turn comes: completions to `out`, everything else to `err`. When
// asked to stop, or when the output fails, it finishes the files under way and starts no others;
// the files it did not get to have no line. Returns whether every file completed.
bool RunBatch(const BatchOptions& options, std::ostream& out, std::ostream& err,
              const StopRequested& stopRequested = {});

// The whole front end: parses the arguments, runs the batch and returns the exit status.
int RunOptimizeTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const StopRequested& stopRequested = {});

} // namespace kestrane::cli
