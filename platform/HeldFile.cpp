#include "platform/HeldFile.h"

#include "platform/Exceptions.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <array>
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
constexpr const char* Separators = "\\/"; // the first one is the one shown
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
    Place place{Descriptor(system, system.OpenDirectory(path.directory)), path.directory, path.name,
                fileName};
    if (!place.directory)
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

// Whether another program could change the file, after its status was taken at `opened`, without
// its change time changing. The system stamps a change with the time of its last clock tick, in
// whole seconds on some file systems: a change within the same tick or second as the last one
// may get the same stamp. A file whose change time lies well before `opened` cannot: any change
// now gets a later one. On a file system that stamps to the nanosecond, a few ticks are enough;
// on one whose stamps are whole seconds or hundredths, two seconds and a few ticks.
bool MayChangeUnseen(const FileStatus& status, const FileTime& opened) {
    constexpr std::int64_t Tick = 10'000'000; // the coarsest the clock ticks, in nanoseconds
    const std::int64_t granularity = status.changed.nanoseconds % Tick != 0 ? Tick : 2'000'000'000;
    const std::int64_t seconds = opened.seconds - status.changed.seconds;
    if (seconds > 10 || seconds < -10)
        return seconds < 0;
    const std::int64_t since =
        seconds * 1'000'000'000 + (opened.nanoseconds - status.changed.nanoseconds);
    return since < granularity + 4 * Tick;
}

} // namespace

std::string ShownPath(FileSystem& system, const std::string& directory, const std::string& name) {
    std::string shown;
    if (system.ResolvePath(directory, shown) != 0)
        shown = directory;
    if (!shown.empty() && std::strchr(Separators, shown.back()) != nullptr)
        return shown + name;
    return shown + Separators[0] + name;
}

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

std::optional<Entry> EntryOfName(FileSystem& system, const std::string& fileName) {
    const SplitPath path = Split(fileName);
    if (path.name.empty() || path.name == "." || path.name == "..")
        return std::nullopt;
    Entry entry{{}, path.name};
    if (system.StatusOfPath(path.directory, entry.directory) != 0 || !entry.directory.IsDirectory())
        return std::nullopt;
    return entry;
}

std::optional<FileStatus> StatusOfName(FileSystem& system, const std::string& fileName) {
    FileStatus status;
    if (system.StatusOfPath(fileName, status) != 0)
        return std::nullopt;
    return status;
}

std::shared_ptr<HeldFile> HeldFile::Open(FileSystem& system, const std::string& fileName,
                                         bool watch) {
    // Most names lead straight to a file in their directory: opened there without following a
    // link, it is the very file the name leads to, and nothing need be resolved. A link, or a
    // name that leads nowhere, takes the long way. The name may also turn into a link between
    // finding it and opening it; then it is followed anew.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const bool direct = attempt == 0;
        std::optional<Place> place =
            direct ? OpenPlace(system, Split(fileName), fileName) : FindPlace(system, fileName);
        if (!place && direct)
            continue;
        if (!place)
            throw EFOpenError(fileName);
        // O_NONBLOCK: a named pipe would otherwise hold the open until a writer came along.
        Descriptor file(system, system.OpenAt(place->directory.Get(), place->name,
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
        // No such entry in the name's own directory: there is none by any way to it either.
        if (!file && direct && errno == ENOENT)
            throw EFOpenError(fileName);
        if (!file && (direct || errno == ELOOP))
            continue;
        if (!file)
            throw EFOpenError(fileName);
        const FileTime opened = system.Now();
        FileStatus status;
        if (system.Status(file.Get(), status) != 0)
            throw EFOpenError(fileName);
        // Refused by the file layer, not the system: no call's error may pass for the reason.
        if (!status.IsRegular()) {
            errno = 0;
            throw EFOpenError(fileName);
        }
        // A file changed just now is watched, where the system can, and its status taken again
        // once the watch is on, so that no change falls between the two.
        Descriptor changes;
        if (watch && MayChangeUnseen(status, opened)) {
            changes = Descriptor(system, system.WatchForChanges(file.Get()));
            if (changes && (system.Status(file.Get(), status) != 0 || !status.IsRegular()))
                throw EFOpenError(fileName);
        }
        // Only now, with the file open, is it certain which file a resolved name led to.
        const Reached reached = direct ? Reached::Yes : ReachedBy(system, fileName, status);
        if (reached == Reached::Forbidden)
            throw EFOpenError(fileName);
        if (reached == Reached::No)
            continue;
        const bool watched = static_cast<bool>(changes);
        auto held = std::make_shared<HeldFile>(system, std::move(*place), std::move(file),
                                               std::move(changes), status);
        held->keepsAsRead_ = watch && !watched;
        held->ownEntry_ = direct;
        held->watchTried_ = watch && MayChangeUnseen(status, opened);
        return held;
    }
    throw EFOpenError(fileName);
}

HeldFile::HeldFile(FileSystem& system, Place place, Descriptor file, Descriptor watch,
                   const FileStatus& status)
    : system_(system), place_(std::move(place)), file_(std::move(file)), watch_(std::move(watch)),
      status_(status) {}

// A file this large, kept in memory, takes long to free at its last close: about a fifth of a
// second a GiB.
constexpr std::int64_t CloseElsewhereFrom = std::int64_t{32} << 20;
// Room for this many more of it, so that no save that follows at once needs its room back.
constexpr std::int64_t RoomForCloseElsewhere = 4;

HeldFile::~HeldFile() {
    // Once a save has put another file in its place, its freeing is nothing the caller need wait
    // for: another process closes it last.
    FileStatus now;
    if (file_ && Size() >= CloseElsewhereFrom && system_.Status(file_.Get(), now) == 0 &&
        now.links == 0 && system_.InMemory(file_.Get()) &&
        system_.FreeRoom(file_.Get()) / RoomForCloseElsewhere >= Size()) {
        // Closed after the file, so that the closer's is the last descriptor of it.
        const Descriptor gate(system_, system_.HandToCloser(file_.Get()));
        LetGo();
    }
}

void HeldFile::Read(std::int64_t offset, std::span<std::uint8_t> out) const {
    const ssize_t got = ReadFully(system_, file_.Get(), out, offset);
    if (got < 0)
        throw EReadError();
    // Shorter than when it was opened: cut by another program.
    if (got != static_cast<ssize_t>(out.size()))
        throw EFileChanged(FileName());
    if (keepsAsRead_ && offset == 0 && got == Size() && asRead_.empty())
        asRead_.assign(out.begin(), out.end());
}

void HeldFile::WatchFromNow() const {
    if (watch_ || watchTried_ || !asRead_.empty())
        return;
    watchTried_ = true;
    watch_ = Descriptor(system_, system_.WatchForChanges(file_.Get()));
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
    // The entry under the name, when it is this file, says what the file is now. The watch last,
    // as it notes every change up to the moment it is asked.
    FileStatus now;
    const bool same = system_.StatusAt(place_.directory.Get(), name, now) == 0 &&
                      now.SameFile(status_) && now.size == status_.size &&
                      now.modified == status_.modified && now.mode == status_.mode &&
                      now.owner == status_.owner && now.group == status_.group &&
                      now.links == status_.links && (moved || now.changed == status_.changed) &&
                      (!watch_ || system_.ChangesNoted(watch_.Get()) == 0) &&
                      (!moved || watch_ || asRead_.empty() || HoldsAsRead());
    if (!same)
        throw EFileChanged(FileName());
}

bool HeldFile::HoldsAsRead() const {
    std::array<std::uint8_t, 16384> piece; // NOLINT: filled before it is read
    for (std::size_t at = 0;; at += piece.size()) {
        const ssize_t got = ReadFully(system_, file_.Get(), piece, static_cast<std::int64_t>(at));
        const std::size_t expected = std::min(piece.size(), asRead_.size() - at);
        if (got != static_cast<ssize_t>(expected) ||
            !std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(expected),
                        asRead_.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
        if (expected < piece.size())
            return true;
    }
}

} // namespace kestrane::platform
