#pragma once

#include "platform/Dialogs.h"
#include "platform/FileSystem.h"
#include "platform/Screen.h"

#include <functional>
#include <string>

namespace kestrane::optimizer {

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

// The front end that runs the command: the cursor and the message box it shows the outcome
// with, the bevel option, asked for only once all rows are counted and the table packed, and
// the file system through which the file is read and saved.
struct CommandHost {
    platform::TScreen& screen;
    platform::TMessageDialog& dialog;
    std::function<bool()> bevelsChecked;
    platform::FileSystem& fileSystem = platform::SystemFileSystem();
};

// The optimize command. Packs the used colour-table entries of the 256-colour bitmap file
// `fileName` at the front of its table, rewrites every pixel's index to match, adds bevel shades
// when asked, saves the file in place and reports "Optimaztion complete.". A file it refuses is
// left as it was, with the reason in an error box. With an empty file name it does nothing.
//
// Failures of the platform (a file that cannot be read or replaced, an invalid bitmap, no memory)
// are platform::Exception and pass through to the caller once everything is released.
void OptimizeBitmapFile(const std::string& fileName, CommandHost& host);

} // namespace kestrane::optimizer
