#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform::browse {

// The local files and folders in a dropped list of addresses (text/uri-list: one address a line,
// lines starting with # are comments), in their order, as the file system's bytes. A file address
// counts when it names no machine, "localhost" or `hostName`; addresses of other machines, other
// kinds of address and paths holding a NUL byte are left out.
std::vector<std::string> PathsFromUriList(std::string_view uris, std::string_view hostName);

} // namespace kestrane::platform::browse
