#pragma once

#include <string>

namespace kestrane::cli {

// The picture of FILE '-': standard input copied into a private scratch directory for the command
// to work on, and a result saved there copied to standard output. Removed with all in it at the
// end.
class StreamScratch {
public:
    StreamScratch();
    ~StreamScratch();
    StreamScratch(const StreamScratch&) = delete;
    StreamScratch& operator=(const StreamScratch&) = delete;

    bool Ready() const { return !directory_.empty(); }
    std::string InputPath() const { return directory_ + "/standard-input.bmp"; }
    std::string OutputPath() const { return directory_ + "/standard-output.bmp"; }

    // False when standard input cannot be read, or the copy not written.
    bool TakeStandardInput();
    // False when the result cannot be read, or standard output not written.
    bool GiveStandardOutput();
    // The command's message, with "-" for the scratch files' names.
    std::string Shown(std::string message) const;

private:
    std::string directory_;
};

} // namespace kestrane::cli
