#include "platform/FileReplace.h"

#include "platform/ByteStore.h"
#include "platform/Exceptions.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::platform {

namespace {

// In the cache directory, where files of every file system meet.
std::string CacheName(const FileStatus& file) {
    return Hex16(file.device) + "-" + Hex16(file.inode);
}

std::string CachePendingName(const FileStatus& file) {
    return CacheName(file) + ".new";
}

std::string Join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string CacheHome() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.cache";
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.cache";
    return {};
}

std::string RecoveryDirectoryPath() {
    const std::string home = CacheHome();
    return home.empty() ? home : Join(home, "kestrane/recovery");
}

// The user's own recovery directory, made where it is missing. One that is not the user's, or
// that others may write, is not used.
Descriptor OpenRecoveryDirectory(FileSystem& system) {
    const std::string home = CacheHome();
    if (home.empty())
        return {};
    Descriptor directory(system, system.OpenDirectory(home));
    if (!directory && errno == ENOENT && system.MakeDirectory(AT_FDCWD, home, 0700) == 0)
        directory = Descriptor(system, system.OpenDirectory(home));
    for (const char* part : {"kestrane", "recovery"}) {
        if (!directory)
            return {};
        system.MakeDirectory(directory.Get(), part, 0700);
        directory = Descriptor(
            system, system.OpenAt(directory.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    }
    FileStatus status;
    if (!directory || system.Status(directory.Get(), status) != 0 || status.owner != geteuid() ||
        (status.mode & 022) != 0)
        return {};
    return directory;
}

// Whether `name` in `directory` is a file that this user or `owner` made: only such a file is
// taken for what an interrupted save of a file of `owner`'s left behind.
bool LeftBehind(FileSystem& system, int directory, const std::string& name, std::uint32_t owner) {
    FileStatus found;
    return system.StatusAt(directory, name, found) == 0 && found.IsRegular() &&
           (found.owner == geteuid() || found.owner == owner);
}

// The file system keeps no extended attributes, so a file there has none. Any other failure to
// list them leaves them unknown.
bool NoAttributes(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Makes `to`'s extended attributes, access lists among them, those of `from`. False when one
// cannot be given or taken away.
bool CopyAttributes(FileSystem& system, int from, int to) {
    // Where they cannot be read, saying there are none would let a save by rename drop them; the
    // save writes in place instead, which keeps them.
    if (!system.Can().extendedAttributes)
        return false;
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (system.ListAttributes(from, wanted) != 0 && !NoAttributes(errno))
        return false;
    if (system.ListAttributes(to, present) != 0 && !NoAttributes(errno))
        return false;
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> current;
    for (const std::string& name : wanted) {
        if (system.GetAttribute(from, name, value) != 0)
            return false;
        if (system.GetAttribute(to, name, current) == 0 && current == value)
            continue;
        if (system.SetAttribute(to, name, value) != 0)
            return false;
    }
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            system.RemoveAttribute(to, name) != 0)
            return false;
    }
    return true;
}

// Gives the replacement everything of the file's that a rename would otherwise lose. False when
// the user may not give one of them.
bool GiveMetadata(const HeldFile& original, Replacement& replacement,
                  const SaveMetadata& metadata) {
    FileSystem& system = original.System();
    const FileStatus& wanted = original.Status();
    FileStatus present;
    if (system.Status(replacement.Fd(), present) != 0)
        return false;
    if ((present.owner != wanted.owner || present.group != wanted.group) &&
        system.ChangeOwner(replacement.Fd(), wanted.owner, wanted.group) != 0)
        return false;
    if (!CopyAttributes(system, original.Fd(), replacement.Fd()))
        return false;
    // Last: a change of owner clears the set-id bits, and the group bits are an access list's
    // mask.
    return system.ChangeMode(replacement.Fd(),
                             metadata.permissions.value_or(wanted.mode & 07777)) == 0;
}

// The user may not write the file; or, when its name has gone meanwhile, it is another program's
// doing.
[[noreturn]] void CannotWrite(const std::string& fileName) {
    if (errno == ENOENT || errno == ELOOP)
        throw EFileChanged(fileName);
    throw EFCreateError(fileName);
}

void ReplaceByRename(const HeldFile& original, Replacement& replacement,
                     const SaveMetadata& metadata) {
    if (metadata.times)
        replacement.SetTimes(*metadata.times);
    const std::string& name = original.Where().name;
    replacement.Flush();
    replacement.Name();
    // The file that will lie under the replacement's name once they are traded has the trade's
    // change time: from here on only a watch tells a rewrite that kept the length and put the
    // modification time back. A change before the watch began shows in the check's times.
    original.WatchFromNow();
    original.CheckUnchanged();
    // A change between that check and a rename would be lost. Trading names instead keeps the
    // file that was there under the replacement's name, to be checked again; a file that another
    // program changed meanwhile gets its name back, and nothing is saved.
    if (replacement.Exchange(name)) {
        try {
            original.CheckMovedUnchanged(replacement.OwnName());
        } catch (const EFileChanged&) {
            // Should trading back fail, the other program's version must at least not be
            // removed with the replacement's name.
            bool tradedBack = false;
            try {
                tradedBack = replacement.Exchange(name);
            } catch (const Exception&) {
            }
            if (!tradedBack)
                replacement.Keep();
            throw;
        }
        replacement.Unname();
    } else {
        replacement.RenameTo(name);
    }
    // The new file is complete and in place; a directory that cannot be flushed only leaves the
    // rename less certain to survive a power cut, so that is not reported as a failed save.
    replacement.FlushDirectory();
}

void OverwriteInPlace(const HeldFile& original, Replacement& replacement, std::int64_t size,
                      std::span<const ByteRange> changed, const SaveMetadata& metadata) {
    FileSystem& system = original.System();
    const Place& place = original.Where();
    replacement.Flush();
    replacement.NameAsRecoveryCopy();
    // The copy must outlast a power cut that comes while the file is half written.
    replacement.FlushDirectoryForCertain();
    Descriptor file(system, system.OpenAt(place.directory.Get(), place.name,
                                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!file)
        CannotWrite(original.FileName());
    FileStatus opened;
    if (system.Status(file.Get(), opened) != 0 || !opened.SameFile(original.Status()))
        throw EFileChanged(original.FileName());
    // As late as can be: from here on the file holds some of the new bytes.
    original.CheckUnchanged();

    replacement.Keep();
    const auto written = [&](bool done) {
        if (!done)
            throw EWriteInPlaceError(original.FileName(), replacement.Path());
    };
    for (const ByteRange& range : changed)
        written(CopyFully(system, replacement.Fd(), file.Get(), range.offset, range.size));
    if (size != original.Size())
        written(system.Truncate(file.Get(), size) == 0);
    // Nothing stops another program from writing the file at the same moment; one that made it
    // longer or shorter meanwhile has left some of each version in it. Nor can anything keep its
    // writes from falling between ours: read back, the file must be the new version, whole.
    written(SameContent(system, original.Fd(), replacement.Fd(), size));
    FileStatus now;
    written(system.Status(file.Get(), now) == 0 && now.size == size);
    // After the reading, which may set the access time.
    if (metadata.permissions)
        written(system.ChangeMode(file.Get(), *metadata.permissions) == 0);
    if (metadata.times)
        written(system.SetTimes(file.Get(), metadata.times->accessed, metadata.times->modified) ==
                0);
    written(system.Flush(file.Get()) == 0);
    replacement.Unname();
    ClearPendingName(original);
    replacement.FlushDirectory();
}

} // namespace

Replacement::Replacement(FileSystem& system, const Place& place, const FileStatus* existing)
    : system_(system), fileName_(place.fileName), directory_(place.directory.Get()),
      directoryPath_(place.directoryPath),
      fileOwner_(existing != nullptr ? existing->owner : geteuid()) {
    // Replacing by rename needs only the directory's permission; the file's own must hold too,
    // or a save would get round a write protection that writing in place would respect. Checked
    // first, as making the new bytes for a file the user may not write would only be wasted.
    if (existing != nullptr && system.MayWrite(place.directory.Get(), place.name) != 0)
        CannotWrite(fileName_);
    name_ = existing != nullptr ? PendingNameFor(place.name) : RandomPendingName();
    copyName_ = RecoveryNameFor(existing != nullptr ? existing->inode : RandomKey());
    // A new file is made with the permission bits the creation mask leaves, and a directory's
    // default access list, as any program's new file; the process's mask is never changed to
    // find them out, which another thread's new files would take. One that replaces a file
    // stays the user's alone until it is given the file's own.
    if (Create(existing != nullptr, existing != nullptr ? 0600 : 0666))
        return;
    if (existing == nullptr || (errno != EACCES && errno != EPERM))
        throw EFCreateError(fileName_);
    // No file may be made beside it: the new bytes wait in the cache, to be written in place.
    cacheDirectory_ = OpenRecoveryDirectory(system);
    if (!cacheDirectory_)
        throw EFCreateError(fileName_);
    directory_ = cacheDirectory_.Get();
    directoryPath_ = RecoveryDirectoryPath();
    beside_ = false;
    name_ = CachePendingName(*existing);
    copyName_ = CacheName(*existing);
    if (!Create(true, 0600))
        throw EFCreateError(fileName_);
}

bool Replacement::Create(bool nameIsTheFiles, mode_t mode) {
    if (system_.Can().unnamedFiles) {
        file_ = Descriptor(system_, system_.CreateUnnamed(directory_, mode));
        if (file_)
            return true;
        if (!SystemCannot(errno))
            return false;
    }
    // A name of its own from the start, then; another file's name is never taken over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        file_ = Descriptor(system_, system_.OpenAt(directory_, name_,
                                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
        if (file_) {
            named_ = true;
            return true;
        }
        if (errno != EEXIST)
            return false;
        if (!nameIsTheFiles) {
            name_ = RandomPendingName();
            continue;
        }
        if (attempt > 0 || !RemoveLeftover())
            return false;
    }
    return false;
}

Replacement::~Replacement() {
    if (named_ && !keep_)
        system_.Remove(directory_, name_);
}

void Replacement::Name() {
    if (named_)
        return;
    try {
        LinkAs(name_);
    } catch (const EFCreateError&) {
        if (!RemoveLeftover())
            throw;
        LinkAs(name_);
    }
    named_ = true;
}

bool Replacement::RemoveLeftover() {
    return LeftBehind(system_, directory_, name_, fileOwner_) &&
           system_.Remove(directory_, name_) == 0;
}

void Replacement::RenameTo(const std::string& name) {
    if (system_.Rename(directory_, name_, name) != 0)
        throw EWriteError();
    named_ = false;
}

bool Replacement::Exchange(const std::string& name) {
    if (!system_.Can().nameExchange)
        return false;
    if (system_.Exchange(directory_, name_, name) == 0)
        return true;
    if (SystemCannot(errno))
        return false;
    if (errno == ENOENT)
        throw EFileChanged(fileName_);
    throw EWriteError();
}

void Replacement::NameAsRecoveryCopy() {
    if (named_) {
        if (system_.Rename(directory_, name_, copyName_) != 0)
            throw EWriteError();
    } else {
        LinkAs(copyName_);
        named_ = true;
    }
    name_ = copyName_;
}

void Replacement::LinkAs(const std::string& name) {
    // One that already has a name is linked by it: only an unnamed file needs its descriptor
    // linked, which systems other than Linux cannot do.
    const int linked = named_ ? system_.LinkAt(directory_, name_, name)
                              : system_.Link(file_.Get(), directory_, name);
    if (linked == 0)
        return;
    if (errno == EEXIST)
        throw EFCreateError(fileName_);
    throw EWriteError();
}

std::string Replacement::Path() const {
    return beside_ ? ShownPath(system_, directoryPath_, name_) : Join(directoryPath_, name_);
}

void Replacement::Unname() {
    if (named_ && system_.Remove(directory_, name_) == 0)
        named_ = false;
}

bool Replacement::FlushDirectory() {
    // EBADF: a directory opened only to work in, which this user may not read.
    return system_.Flush(directory_) == 0 || errno == EBADF || errno == EINVAL;
}

void Replacement::FlushDirectoryForCertain() {
    if (system_.Flush(directory_) == 0)
        return;
    if ((errno == EBADF || errno == EINVAL) && system_.FlushFileSystem(file_.Get()) == 0)
        return;
    throw EWriteError();
}

void Replacement::TakeNewName(const std::string& name) {
    if (!named_) {
        LinkAs(name);
        return;
    }
    const auto failed = [&] {
        if (errno == EEXIST)
            throw EFCreateError(fileName_);
        throw EWriteError();
    };
    if (system_.Can().hardLinks && system_.LinkAt(directory_, name_, name) == 0) {
        Unname();
        return;
    }
    if (system_.Can().hardLinks && !SystemCannot(errno))
        failed();
    // FAT and exFAT keep no second name for a file: it moves to the new name instead.
    if (system_.RenameNoReplace(directory_, name_, name) == 0) {
        named_ = false;
        return;
    }
    if (!SystemCannot(errno))
        failed();
    // Nor can they all rename without replacing. An empty file of the save's own holds the name
    // until the new file is renamed over it, so that a file another program has made there
    // meanwhile is never replaced.
    Descriptor holder(system_, system_.OpenAt(directory_, name,
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!holder)
        failed();
    FileStatus held;
    FileStatus there;
    const bool ours = system_.Status(holder.Get(), held) == 0 &&
                      system_.StatusAt(directory_, name, there) == 0 && there.SameFile(held) &&
                      there.size == 0;
    if (!ours)
        throw EFCreateError(fileName_);
    if (system_.Rename(directory_, name_, name) != 0) {
        const int error = errno;
        system_.Remove(directory_, name);
        errno = error;
        throw EWriteError();
    }
    named_ = false;
}

void PutInPlace(const HeldFile& original, Replacement& replacement, std::int64_t size,
                std::span<const ByteRange> changed, const SaveMetadata& metadata) {
    // The replacement was made for this file only once the user was found to be allowed to write
    // it; each way checks the file just before it touches it.
    if (replacement.Beside() && original.Status().links == 1 &&
        GiveMetadata(original, replacement, metadata))
        ReplaceByRename(original, replacement, metadata);
    else
        OverwriteInPlace(original, replacement, size, changed, metadata);
}

void PlaceNewFile(const Place& place, Replacement& replacement, const SaveMetadata& metadata) {
    if (metadata.permissions)
        replacement.SetMode(*metadata.permissions);
    if (metadata.times)
        replacement.SetTimes(*metadata.times);
    replacement.Flush();
    replacement.TakeNewName(place.name);
    replacement.Unname();
    replacement.FlushDirectory();
}

void ClearPendingName(const HeldFile& file) {
    const Place& place = file.Where();
    const std::string pending = PendingNameFor(place.name);
    if (LeftBehind(file.System(), place.directory.Get(), pending, file.Status().owner))
        file.System().Remove(place.directory.Get(), pending);
}

namespace {

// Whether the file `name` in `directory` holds just what `file` holds.
bool SameBytes(const HeldFile& file, int directory, const std::string& name) {
    FileSystem& system = file.System();
    Descriptor copy(system, system.OpenAt(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    FileStatus status;
    return copy && system.Status(copy.Get(), status) == 0 && status.size == file.Size() &&
           SameContent(system, file.Fd(), copy.Get(), file.Size());
}

} // namespace

void CheckForRecoveryCopy(const HeldFile& file, bool clearIdentical) {
    FileSystem& system = file.System();
    const FileStatus& status = file.Status();
    // Only a file that this user or the picture's owner made is taken for one. A copy that holds
    // just what the picture holds is of a save that was done, and only not cleared away.
    const auto ours = [&](int directory, const std::string& name) {
        return LeftBehind(system, directory, name, status.owner);
    };
    const auto check = [&](int directory, const std::string& name, const auto& path) {
        if (!ours(directory, name))
            return;
        if (!SameBytes(file, directory, name) ||
            (clearIdentical && system.Remove(directory, name) != 0))
            throw ERecoveryCopy(file.FileName(), path());
    };
    const Place& place = file.Where();
    const std::string beside = RecoveryNameFor(status.inode);
    check(place.directory.Get(), beside,
          [&] { return ShownPath(system, place.directoryPath, beside); });
    // Most users never have one there, and one look at the directory costs less than two for
    // the names in it.
    const std::string cache = RecoveryDirectoryPath();
    FileStatus cacheStatus;
    if (!cache.empty() && system.StatusAt(AT_FDCWD, cache, cacheStatus) == 0) {
        // A pending new version was never the only copy of anything.
        if (const std::string pending = Join(cache, CachePendingName(status));
            ours(AT_FDCWD, pending))
            system.Remove(AT_FDCWD, pending);
        const std::string inCache = Join(cache, CacheName(status));
        check(AT_FDCWD, inCache, [&] { return inCache; });
    }
}

} // namespace kestrane::platform
