#pragma once

#include <string>
#include <vector>

namespace kestrane::platform::browse {

// The system's word that the names in one directory changed: an entry made, deleted or renamed
// there by any program, or the directory itself or a folder above it removed or renamed. A file's
// contents do not count. The
// word arrives on a descriptor that a window's event loop listens on; which names changed is not
// kept, since the lists read the whole directory again. On POSIX systems; the Win32 back end has
// Windows' own change notifications.
class DirectoryChanges {
public:
    DirectoryChanges();
    DirectoryChanges(const DirectoryChanges&) = delete;
    DirectoryChanges& operator=(const DirectoryChanges&) = delete;
    ~DirectoryChanges();

    // Readable when a change is waiting; -1 when the system does not tell (no inotify, or the
    // user's share of watches used up), and the lists show what F5 reads.
    int Descriptor() const { return descriptor_; }

    // Watches this directory, as the file system's bytes, instead of the one before; a directory
    // that cannot be watched is not. What was waiting about the one before is dropped.
    void Watch(const std::string& directory);

    // Takes every waiting word without blocking; true when there was one.
    bool Drain();

private:
    int descriptor_ = -1;
    std::vector<int> watches_; // the directory's, then those of the folders above it
};

} // namespace kestrane::platform::browse
