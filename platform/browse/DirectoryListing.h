#pragma once

#include <string>
#include <vector>

namespace kestrane::platform::browse {

enum class EntryKind { File, Directory };

// The visible names in a directory that lead, through links, to an ordinary file or to a
// directory, as the file system's bytes (which need not be UTF-8), in the order the system gives
// them. Hidden names are left out, as each system hides them: on Windows by the hidden attribute,
// elsewhere by a dot at the start; "." and ".." never count. Devices, pipes and sockets are not
// files. A directory that cannot be read has no names.
std::vector<std::string> ReadNames(const std::string& directory, EntryKind kind);

} // namespace kestrane::platform::browse
