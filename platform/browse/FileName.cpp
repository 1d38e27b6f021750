/*
 * Joins a directory and a name; an empty name gives the directory with a separator at its end.
 */
#include "platform/browse/FileName.h"

namespace kestrane::platform::browse {

std::string FileName(std::string_view directory, std::string_view name, char separator) {
    std::string path(directory);
    if (!path.ends_with(separator))
        path += separator;
    path += name;
    return path;
}

} // namespace kestrane::platform::browse
