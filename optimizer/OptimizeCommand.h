#pragma once

#include "platform/Dialogs.h"
#include "platform/FileSystem.h"
#include "platform/Screen.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kestrane::optimizer {

class SpareCores;

// What the user is told. The texts are the program's own and stay exactly as they are.
namespace messages {
inline constexpr const char* Completed = "Optimaztion complete.";
inline constexpr const char* NotA256ColorBitmap = "Not a 256 color bitmap.";
inline constexpr const char* Compressed = "Compressed bitmaps not supported.";
inline constexpr const char* TooManyColors = "Cannot optimize, too many unique colors.";
inline constexpr const char* Truncated = "Bitmap file is truncated.";
inline constexpr const char* HeaderNotSupported = "Bitmap header not supported.";
inline constexpr const char* DimensionsNotSupported = "Bitmap dimensions not supported.";
inline constexpr const char* ColorTableInvalid = "Bitmap color table is invalid.";
inline constexpr const char* PixelOffsetInvalid = "Bitmap pixel offset is invalid.";
} // namespace messages

// What the command found out about the file, for a front end that reports more than the message.
// A field stays as it is until the command gets that far.
struct CommandFindings {
    std::int64_t tableEntries = 0; // NumColors, once the headers are accepted
    int usedColors = -1;           // the entries some pixel uses, once every row is counted
    int lastUsedBefore = -1;       // the highest of them
    int entriesAfter = -1;         // the entries the new table fills: the used ones, any shades
    bool bytesChanged = false;     // the new table or pixels differ from the old ones
    // Pixels whose index names no entry of a table shorter than 256, which go to entry 0; known
    // once the pixels are remapped.
    std::int64_t pixelsBeyondTable = -1;
    // Why the file was refused, in its own terms, and what would make it one the command takes.
    std::string reason;
    // What the saved file did not take of what the front end asked for (the times, the input's
    // permission bits), as one line for the user; empty when it took everything.
    std::string notKept;
};

// The front end that runs the command: the cursor and the message box it shows the outcome
// with, the bevel option, asked for only once all rows are counted and the table packed, and
// the file system through which the file is read and saved.
struct CommandHost {
    platform::TScreen& screen;
    platform::TMessageDialog& dialog;
    std::function<bool()> bevelsChecked;
    platform::FileSystem& fileSystem = platform::SystemFileSystem();
};

// A refusal that the first bytes of a file decide, before the rest is read: its message (the one
// the command shows, or the image object's "Bitmap image is not valid.") and why.
struct HeaderRefusal {
    std::string message;
    std::string reason;
};

// The refusal that `head`, the first bytes of a file (54 or all it has), earns whatever follows
// them; nothing when the rest decides. Whether it is too short is left to the rest.
std::optional<HeaderRefusal> RefusalOfHeaders(std::span<const std::uint8_t> head);

// How a front end that works on many files wants the command run; the window wants the defaults.
struct RunSettings {
    // Where the result is saved; empty for the file itself. The file read then stays untouched,
    // and the one saved gets its permission bits.
    std::string outputName;
    // The saved file keeps the access and modification times of the file read.
    bool keepTimes = false;
    // Only finds out whether the file would change: nothing is written and no completion shown.
    bool checkOnly = false;
    CommandFindings* findings = nullptr;
    // The directory the file was found in, by identity, where a walk found it: a name that
    // leads elsewhere by the time the file is opened is not followed.
    std::optional<platform::FileIdentity> directory;
    // The processors a large picture may borrow; none given: the machine's.
    SpareCores* spareCores = nullptr;
    // Told which file was opened, before it is read (platform::OpenedFile): a front end that
    // works on several files at once waits there while another of its workers has that file.
    std::function<bool(const platform::FileIdentity&)> fileOpened;
};

// The optimize command. Packs the used colour-table entries of the 256-colour bitmap file
// `fileName` at the front of its table, rewrites every pixel's index to match, adds bevel shades
// when asked, saves the file in place and reports "Optimaztion complete.". A file it refuses is
// left as it was, with the reason in an error box. With an empty file name it does nothing.
// What it finds goes to `host.findings` when there is one.
//
// Failures of the platform (a file that cannot be read or replaced, an invalid bitmap, no memory)
// are platform::Exception and pass through to the caller once everything is released.
void OptimizeBitmapFile(const std::string& fileName, CommandHost& host,
                        const RunSettings& settings = {});

} // namespace kestrane::optimizer
