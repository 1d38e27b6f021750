#include "platform/HeldFile.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace kestrane::platform {

namespace {

// A path split at its last slash; the name part is empty when there is none to take.
struct SplitPath {
    std::string directory;
    std::string name;
};

SplitPath Split(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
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

void HeldFile::CheckUnchanged() const {
    FileStatus now;
    FileStatus named;
    const bool same = (!watch_ || system_.ChangesNoted(watch_.Get()) == 0) &&
                      system_.Status(file_.Get(), now) == 0 &&
                      system_.StatusAt(place_.directory.Get(), place_.name, named) == 0 &&
                      named.SameFile(status_) && now.size == status_.size &&
                      now.modified == status_.modified && now.changed == status_.changed;
    if (!same)
        throw EFileChanged(FileName());
}

} // namespace kestrane::platform
