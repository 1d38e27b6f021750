#include "platform/browse/DirectoryListing.h"

#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace kestrane::platform::browse {

std::vector<std::string> ReadNames(const std::string& directory, EntryKind kind) {
    const mode_t wanted = kind == EntryKind::File ? S_IFREG : S_IFDIR;
    std::vector<std::string> names;
    struct CloseListing {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    const std::unique_ptr<DIR, CloseListing> listing(::opendir(directory.c_str()));
    if (listing == nullptr)
        return names;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // The entry's own type where the file system gives it; a link, or a file system that
        // does not say, is asked where it leads.
        mode_t type = entry->d_type == DT_REG ? S_IFREG : entry->d_type == DT_DIR ? S_IFDIR : 0;
        struct stat status {};
        if (type == 0 && ::fstatat(::dirfd(listing.get()), entry->d_name, &status, 0) == 0)
            type = status.st_mode & S_IFMT;
        if (type == wanted)
            names.emplace_back(entry->d_name);
    }
    return names;
}

} // namespace kestrane::platform::browse
