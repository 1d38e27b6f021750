#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kestrane::cli {

// Whether standard output is the file `path` leads to, or for "-" the file standard input reads:
// the same regular file, by device and inode (volume and index on Windows). Windows keeps the
// shell from that already for a file named, which is opened without sharing it for writing;
// there only standard input's file can be so.
bool StandardOutputIsFile(const std::string& path);
// Whether standard output goes to a regular file at all (never on Windows, as above).
bool StandardOutputIsRegularFile();

// The picture of FILE '-': standard input copied into a private scratch directory for the command
// to work on, and a result saved there copied to standard output. Removed with all in it at the
// end; one that a killed run left behind is removed by the next run that makes one (each run
// holds a lock on its own while it lives).
class StreamScratch {
public:
    // Asked while standard input is awaited; once it says so, the copy is given up.
    using Stop = std::function<bool()>;
    // Whether the first bytes of a picture already decide its refusal, so that the rest need not
    // be read.
    using Refused = std::function<bool(std::span<const std::uint8_t> head)>;

    StreamScratch();
    ~StreamScratch();
    StreamScratch(const StreamScratch&) = delete;
    StreamScratch& operator=(const StreamScratch&) = delete;

    bool Ready() const { return !directory_.empty(); }
    std::string InputPath() const { return directory_ + "/standard-input.bmp"; }
    std::string OutputPath() const { return directory_ + "/standard-output.bmp"; }

    // False when standard input cannot be read, the copy not written, or `stop` said so. Stops
    // after the headers when `refused` says they decide the file's refusal.
    bool TakeStandardInput(const Stop& stop = {}, const Refused& refused = {});
    // Copies `path`, one of the scratch files, to standard output; false when the file cannot be
    // read, or standard output not written.
    bool GiveStandardOutput(const std::string& path);
    // The command's message, with "-" for the scratch files' names.
    std::string Shown(std::string message) const;
    // Why the directory could not be made, or the last copy failed, in the system's words; empty
    // when it gave none.
    const std::string& Failure() const { return failure_; }

private:
    std::string directory_;
    std::string failure_;
    // What holds the directory for this run while it lives (a descriptor or a handle); -1 for
    // none.
    std::intptr_t lock_ = -1;
};

} // namespace kestrane::cli
