/*
 * Splits a path from outside into a folder and a file name. PlaceOfPath asks the file system what
 * the path is and throws when nothing is there; a folder is returned as it is, and the rest goes
 * to SplitFilePath, which works on the text alone.
 */
#include "platform/browse/GivenPath.h"

#include "platform/Exceptions.h"
#include "platform/browse/Directories.h"

namespace kestrane::platform::browse {

TGivenPlace SplitFilePath(std::string_view path, char separator) {
    const bool windows = separator == '\\';
    const std::size_t last = path.find_last_of(windows ? std::string_view("\\/") : "/");
    // Where the root ends: after "/", or after "C:\" or "C:" on Windows.
    const bool drive = windows && path.size() >= 2 && path[1] == ':';
    const std::size_t rootEnd = drive ? 2 : 0;
    if (last == std::string_view::npos || last < rootEnd) {
        if (drive)
            return {std::string(path.substr(0, 2)), std::string(path.substr(2))};
        return {".", std::string(path)};
    }
    // A separator that belongs to the root stays with the folder: "/a.bmp" gives "/" and
    // "C:\a.bmp" gives "C:\", but "/pics/a.bmp" gives "/pics".
    const std::size_t folderEnd = last == rootEnd ? last + 1 : last;
    return {std::string(path.substr(0, folderEnd)), std::string(path.substr(last + 1))};
}

TGivenPlace PlaceOfPath(const std::string& path) {
    switch (KindOfPath(path)) {
    case TPathKind::Missing:
        throw EFOpenError(path);
    case TPathKind::Directory:
        return {path, {}};
    case TPathKind::Other:
        break;
    }
    return SplitFilePath(path);
}

} // namespace kestrane::platform::browse
