/*
 * Answers questions about directories with POSIX calls, asking the file system afresh each time.
 * ListableDirectory builds on EnterableDirectory, and NearestExistingDirectory takes its exception
 * as the sign to go up a level.
 */
#include "platform/browse/Directories.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrane::platform::browse {

std::string CurrentDirectory() {
    std::vector<char> path(4096);
    // ERANGE means that the buffer is too small, so it doubles; other errors are final.
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE)
            throw EDirectoryError("Cannot find the current directory");
        path.resize(path.size() * 2);
    }
    return path.data();
}

std::string EnterableDirectory(const std::string& directory) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    const std::unique_ptr<char, decltype(&std::free)> canonical(
        ::realpath(directory.c_str(), nullptr), &std::free);
    struct stat status {};
    if (canonical == nullptr || ::stat(canonical.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::access(canonical.get(), X_OK) != 0)
        throw EDirectoryError("Cannot open directory " + directory);
    return canonical.get();
}

std::string ListableDirectory(const std::string& directory) {
    const std::string canonical = EnterableDirectory(directory);
    DIR* listing = ::opendir(canonical.c_str());
    if (listing == nullptr)
        throw EDirectoryError("Cannot open directory " + directory);
    ::closedir(listing);
    return canonical;
}

std::string NearestExistingDirectory(const std::string& directory) {
    std::string level = directory;
    while (true) {
        try {
            return EnterableDirectory(level);
        } catch (const EDirectoryError&) {
        }
        const std::size_t separator = level.find_last_of('/');
        if (separator == std::string::npos || level == "/")
            return "/";
        // "/a/b" becomes "/a" and then "/": a separator at position 0 is kept, since erasing it
        // would leave an empty name.
        level.erase(separator == 0 ? 1 : separator);
    }
}

bool SameDirectory(const std::string& a, const std::string& b) {
    // Comparing text is enough only for names from EnterableDirectory, where links and ".." are
    // already resolved.
    return a == b;
}

TPathKind KindOfPath(const std::string& path) {
    struct stat status {};
    // A failure of any kind counts as Missing, a link that leads nowhere included.
    if (::stat(path.c_str(), &status) != 0)
        return TPathKind::Missing;
    return S_ISDIR(status.st_mode) ? TPathKind::Directory : TPathKind::Other;
}

} // namespace kestrane::platform::browse
