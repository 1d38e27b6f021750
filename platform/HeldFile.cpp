#include "platform/HeldFile.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::platform {

namespace {

// A path split at its last slash; the name part is empty when there is none to take.
struct SplitPath {
    std::string directory;
    std::string name;
};

#if defined(_WIN32)
constexpr const char* Separators = "\\/";
#else
constexpr const char* Separators = "/";
#endif

// Whether the path up to a separator is a root, which keeps the separator: "/", and on Windows
// "C:\" and "\\server\share\".
bool IsRoot(const std::string& path, std::size_t slash) {
    if (slash == 0)
        return true;
#if defined(_WIN32)
    if (slash == 2 && path[1] == ':')
        return true;
    if (path.size() > 2 && std::strchr(Separators, path[0]) && std::strchr(Separators, path[1]))
        return path.find_first_of(Separators, path.find_first_of(Separators, 2) + 1) >= slash;
#else
    (void)path;
#endif
    return false;
}

SplitPath Split(const std::string& path) {
    const std::size_t slash = path.find_last_of(Separators);
    if (slash == std::string::npos)
        return {".", path};
    return {path.substr(0, IsRoot(path, slash) ? slash + 1 : slash), path.substr(slash + 1)};
}

std::optional<Place> OpenPlace(FileSystem& system, const SplitPath& path,
                               const std::string& fileName) {
    if (path.name.empty() || path.name == "." || path.name == "..")
        return std::nullopt;
    Place place{Descriptor(system, system.OpenDirectory(path.directory)),
                {},
                path.directory,
                path.name,
                fileName};
    if (!place.directory || system.Status(place.directory.Get(), place.directoryStatus) != 0)
        return std::nullopt;
    return place;
}

// Whether the name as the user gave it may lead to `opened`: it is that very file, or a symbolic
// link that this user may follow. The system's own rule for sticky world-writable directories
// (such as /tmp) applies whether or not it is switched on: a link there is followed only when it
// is the user's own or the directory owner's, so that nobody can point another user's save at a
// file of their choosing.
enum class Reached { Yes, No, Forbidden };

Reached ReachedBy(FileSystem& system, const std::string& fileName, const FileStatus& opened) {
#if defined(_WIN32)
    // Held without sharing it for removal, the file cannot be swapped for another once open.
    (void)system, (void)fileName, (void)opened;
    return Reached::Yes;
#else
    FileStatus named;
    if (system.StatusAt(AT_FDCWD, fileName, named) != 0)
        return Reached::No;
    if (!S_ISLNK(named.mode))
        return named.SameFile(opened) ? Reached::Yes : Reached::No;
    Descriptor directory(system, system.OpenDirectory(Split(fileName).directory));
    FileStatus status;
    if (!directory || system.Status(directory.Get(), status) != 0)
        return Reached::No;
    const bool shared = (status.mode & S_ISVTX) != 0 && (status.mode & S_IWOTH) != 0;
    return !shared || named.owner == geteuid() || named.owner == status.owner ? Reached::Yes
                                                                               : Reached::Forbidden;
#endif
}

} // namespace

std::optional<Place> FindPlace(FileSystem& system, const std::string& fileName) {
    std::string resolved;
    if (system.ResolvePath(fileName, resolved) == 0)
        return OpenPlace(system, Split(resolved), fileName);
    if (errno != ENOENT)
        return std::nullopt;
    // No such file yet: its directory must exist, and the name must not be a link to nowhere,
    // which would make the new file somewhere the user did not name.
    const SplitPath given = Split(fileName);
    if (system.ResolvePath(given.directory, resolved) != 0)
        return std::nullopt;
    std::optional<Place> place = OpenPlace(system, {resolved, given.name}, fileName);
    FileStatus existing;
    if (place && system.StatusAt(place->directory.Get(), place->name, existing) == 0)
        return std::nullopt;
    return place;
}

std::shared_ptr<HeldFile> HeldFile::Open(FileSystem& system, const std::string& fileName,
                                         bool watch) {
    // The name may turn into a link between finding it and opening it; then it is followed anew.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::optional<Place> place = FindPlace(system, fileName);
        if (!place)
            throw EFOpenError(fileName);
        // O_NONBLOCK: a named pipe would otherwise hold the open until a writer came along.
        Descriptor file(system, system.OpenAt(place->directory.Get(), place->name,
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
        if (!file && errno == ELOOP)
            continue;
        if (!file)
            throw EFOpenError(fileName);
        // Watching starts before the status is taken, so that no change falls between the two.
        Descriptor changes(system, watch ? system.WatchForChanges(file.Get()) : -1);
        FileStatus status;
        if (system.Status(file.Get(), status) != 0 || !status.IsRegular())
            throw EFOpenError(fileName);
        // Only now, with the file open, is it certain which file the name led to.
        const Reached reached = ReachedBy(system, fileName, status);
        if (reached == Reached::Forbidden)
            throw EFOpenError(fileName);
        if (reached == Reached::No)
            continue;
        return std::make_shared<HeldFile>(system, std::move(*place), std::move(file),
                                          std::move(changes), status);
    }
    throw EFOpenError(fileName);
}

HeldFile::HeldFile(FileSystem& system, Place place, Descriptor file, Descriptor watch,
                   const FileStatus& status)
    : system_(system), place_(std::move(place)), file_(std::move(file)), watch_(std::move(watch)),
      status_(status) {}

void HeldFile::Read(std::int64_t offset, std::span<std::uint8_t> out) const {
    const ssize_t got = ReadFully(system_, file_.Get(), out, offset);
    if (got < 0)
        throw EReadError();
    // Shorter than when it was opened: cut by another program.
    if (got != static_cast<ssize_t>(out.size()))
        throw EFileChanged(FileName());
}

void HeldFile::LetGo() const {
    watch_.Close();
    file_.Close();
}

void HeldFile::CheckUnchanged() const {
    Check(place_.name, false);
}

void HeldFile::CheckMovedUnchanged(const std::string& name) const {
    Check(name, true);
}

void HeldFile::Check(const std::string& name, bool moved) const {
    FileStatus now;
    FileStatus named;
    // The watch last, as it notes every change up to the moment it is asked.
    const bool same = system_.StatusAt(place_.directory.Get(), name, named) == 0 &&
                      named.SameFile(status_) && system_.Status(file_.Get(), now) == 0 &&
                      now.size == status_.size && now.modified == status_.modified &&
                      (moved || now.changed == status_.changed) &&
                      (!watch_ || system_.ChangesNoted(watch_.Get()) == 0);
    if (!same)
        throw EFileChanged(FileName());
}

} // namespace kestrane::platform
