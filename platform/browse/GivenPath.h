#pragma once

#include "platform/Exceptions.h"
#include "platform/browse/FileName.h"

#include <string>
#include <string_view>

namespace kestrane::platform::browse {

// A file named from outside that the file list does not show: hidden, not of the chosen file
// type, or no ordinary file.
class EFileNotListed : public Exception {
public:
    explicit EFileNotListed(const std::string& path)
        : Exception("Cannot select file " + path + ": the file list does not show it") {}
};

// Where a file or folder named from outside (on the command line, in a drop) leads the file
// controls.
struct TGivenPlace {
    std::string directory; // the folder itself, or the folder that holds the file
    std::string file;      // the file's name in it; empty for a folder
    bool operator==(const TGivenPlace&) const = default;
};

// The place of a path that is there: a folder is entered, a file's own folder is (not its link
// target's: the user sees the name that was given). EFOpenError when nothing is there.
TGivenPlace PlaceOfPath(const std::string& path);

// The folder and the name of a file's path: the part before the last separator ("." when there is
// none; the root itself, separator and all, for a file in a root) and the part after it. On
// Windows both "\" and "/" separate, and "C:" before a name is its drive's current directory.
TGivenPlace SplitFilePath(std::string_view path, char separator = NativeSeparator);

} // namespace kestrane::platform::browse
