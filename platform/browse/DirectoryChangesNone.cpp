#include "platform/browse/DirectoryChanges.h"

namespace kestrane::platform::browse {

// Systems without inotify: the system does not tell, and the lists show what F5 reads.

DirectoryChanges::DirectoryChanges() = default;

DirectoryChanges::~DirectoryChanges() = default;

void DirectoryChanges::Watch(const std::string& /*directory*/) {}

bool DirectoryChanges::Drain() {
    return false;
}

} // namespace kestrane::platform::browse
