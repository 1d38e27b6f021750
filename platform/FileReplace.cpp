#include "platform/FileReplace.h"

#include "platform/ByteStore.h"
#include "platform/DiskWaits.h"
#include "platform/Exceptions.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::platform {

namespace {

std::string Join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The file system keeps no extended attributes, so a file there has none. Any other failure to
// list them leaves them unknown.
bool NoAttributes(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// The steps that give a file what it has besides its bytes. Each says what its failure means: as
// a careful copy does, a save by rename gives the new file everything of the old one's or is not
// taken (the save writes in place, which keeps it all); a file written in place keeps its own,
// and what a user asked for on top that cannot be given is said after the complete save.

// Owner and group of the file, for a save by rename. False when the user may not give them.
bool GiveOwner(FileSystem& system, int to, const FileStatus& wanted) {
    FileStatus present;
    if (system.Status(to, present) != 0)
        return false;
    return (present.owner == wanted.owner && present.group == wanted.group) ||
           system.ChangeOwner(to, wanted.owner, wanted.group) == 0;
}

// Makes `to`'s extended attributes, access lists among them, those of `from`, for a save by
// rename. False when one cannot be given or taken away.
bool GiveAttributes(FileSystem& system, int from, int to) {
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

// Permission bits. For a save by rename, false when the user may not give them. Last: a change
// of owner clears the set-id bits, and the group bits are an access list's mask.
bool GiveMode(FileSystem& system, int to, mode_t mode) {
    return system.ChangeMode(to, mode) == 0;
}

// The kernel takes a file's capabilities away when anyone writes it, as it clears set-id bits:
// they are read before an in-place write and put back after it where the process may set them
// (CAP_SETFCAP); where it may not, they stay gone, as for any write by such a process.
constexpr const char* CapabilityAttribute = "security.capability";

std::optional<std::vector<std::uint8_t>> Capabilities(FileSystem& system, int fd) {
    std::vector<std::uint8_t> value;
    if (!system.Can().extendedAttributes ||
        system.GetAttribute(fd, CapabilityAttribute, value) != 0)
        return std::nullopt;
    return value;
}

void PutCapabilitiesBack(FileSystem& system, int fd,
                         const std::optional<std::vector<std::uint8_t>>& capabilities) {
    std::vector<std::uint8_t> now;
    if (capabilities &&
        (system.GetAttribute(fd, CapabilityAttribute, now) != 0 || now != *capabilities))
        system.SetAttribute(fd, CapabilityAttribute, *capabilities);
}

// Times and permission bits the user asked for (-p, an output that existed), on the file written
// in place: only its owner may set them. What the file does not take is said after the save,
// which is complete: the bytes are the new ones, and nothing is left behind.
void GiveAskedFor(FileSystem& system, int fd, const SaveMetadata& metadata) {
    if (metadata.permissions && system.ChangeMode(fd, *metadata.permissions) != 0 &&
        metadata.notKept != nullptr)
        metadata.notKept->permissions = errno;
    if (metadata.times &&
        system.SetTimes(fd, metadata.times->accessed, metadata.times->modified) != 0 &&
        metadata.notKept != nullptr)
        metadata.notKept->times = errno;
}

enum class Way { ByRename, InPlace };

// The one place where a save decides how the new version takes the file's place. By rename only
// where that keeps the file what it is: it has one name, its replacement lies beside it, and the
// replacement takes the file's owner, group, attributes and permission bits, which this gives it
// on the way (whether the user may give them is only known by trying). Else in place.
Way ChooseWay(const HeldFile& original, Replacement& replacement, const SaveMetadata& metadata) {
    if (!replacement.Beside() || original.Status().links != 1)
        return Way::InPlace;
    FileSystem& system = original.System();
    const FileStatus& wanted = original.Status();
    return GiveOwner(system, replacement.Fd(), wanted) &&
                   GiveAttributes(system, original.Fd(), replacement.Fd()) &&
                   GiveMode(system, replacement.Fd(),
                            metadata.permissions.value_or(wanted.mode & 07777))
               ? Way::ByRename
               : Way::InPlace;
}

// The user may not write the file; or, when its name has gone meanwhile, it is another program's
// doing.
[[noreturn]] void CannotWrite(const std::string& fileName) {
    if (errno == ENOENT || errno == ELOOP)
        throw EFileChanged(fileName);
    throw EFCreateError(fileName);
}

// The replacement, which has everything of the file's, traded for the file. False, with nothing
// done, when it can be given no name that the next run would find it by.
bool ReplaceByRename(const HeldFile& original, Replacement& replacement,
                     const SaveMetadata& metadata) {
    // The replacement is the user's own: it takes any times.
    if (metadata.times)
        replacement.SetTimes(*metadata.times);
    const std::string& name = original.Where().name;
    replacement.Flush();
    if (!replacement.Name())
        return false;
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
    return true;
}

// The changed stretches written over the file itself, from a recovery copy made first.
void OverwriteInPlace(const HeldFile& original, Replacement& replacement, std::int64_t size,
                      std::span<const ByteRange> changed, const SaveMetadata& metadata) {
    FileSystem& system = original.System();
    const Place& place = original.Where();
    replacement.Flush();
    // The note first, of where the copy is to be: a copy that has a name has a note that leads
    // to it from the file's other names, in other directories, at every moment. A note whose
    // copy never got its name is of nothing, and the next run removes it.
    auto note = std::make_unique<InPlaceNote>(original, size, replacement.RecoveryCopyPath(),
                                              replacement.Beside());
    // On a way out before the file is touched the copy goes before its note: a kill between the
    // two leaves a note of nothing, which the next run clears, never a copy that no note leads to.
    struct CopyFirst {
        Replacement& replacement;
        bool kept = false;
        ~CopyFirst() {
            if (!kept)
                replacement.Unname();
        }
    } copyFirst{replacement};
    replacement.NameAsRecoveryCopy();
    // The copy went to the cache (another user's file had its name beside the file), or a run
    // through another name took the note for one whose copy was gone and removed it: a note of
    // where the copy is now takes its place.
    if (replacement.Path() != note->CopyPath() || !note->Present())
        note =
            std::make_unique<InPlaceNote>(original, size, replacement.Path(), replacement.Beside());
    // The copy must outlast a power cut that comes while the file is half written, and be found
    // from any name of the file.
    note->FlushName();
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
    // Before the reserving, which takes them away as a write does.
    const auto capabilities = Capabilities(system, file.Get());
    // A full disk refuses here, before a byte changes, rather than part way into a file with
    // holes; and a file that has all its room is one that `cp COPY NAME` can rewrite.
    if (size > 0 && system.Reserve(file.Get(), 0, size) != 0 && !SystemCannot(errno)) {
        PutCapabilitiesBack(system, file.Get(), capabilities);
        throw EWriteError();
    }

    replacement.Keep();
    note->Keep();
    copyFirst.kept = true;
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
    PutCapabilitiesBack(system, file.Get(), capabilities);
    // After the reading, which may set the access time.
    GiveAskedFor(system, file.Get(), metadata);
    written(FlushToDisk(system, file.Get()) == 0);
    replacement.Unname();
    note->Remove();
    ClearPendingName(original);
    replacement.FlushDirectory();
}

} // namespace

Replacement::Replacement(FileSystem& system, const Place& place, const FileStatus* existing)
    : system_(system), fileName_(place.fileName), directory_(place.directory.Get()),
      directoryPath_(place.directoryPath),
      fileOwner_(existing != nullptr ? existing->owner : geteuid()) {
    if (existing != nullptr)
        existing_ = *existing;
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
    // No file may be made beside it, or none under the name the next run would find it by (in a
    // directory everyone may write, another user can make that name first): the new bytes wait
    // in the cache, to be written in place.
    if (existing == nullptr || (errno != EACCES && errno != EPERM && errno != EEXIST))
        throw EFCreateError(fileName_);
    CreateInCache();
}

void Replacement::CreateInCache() {
    cacheDirectory_ = OpenRecoveryDirectory(system_);
    if (!cacheDirectory_)
        throw EFCreateError(fileName_);
    directory_ = cacheDirectory_.Get();
    directoryPath_ = RecoveryDirectoryPath();
    beside_ = false;
    named_ = false;
    name_ = CachePendingName(*existing_);
    copyName_ = CacheCopyName(*existing_);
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

bool Replacement::Name() {
    if (named_)
        return true;
    // Only a leftover of ours is cleared from the name. Whatever else has it, or had it a moment
    // ago, stays where it is.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            LinkAs(name_);
            named_ = true;
            return true;
        } catch (const EFCreateError&) {
            if (attempt > 0 || !RemoveLeftover())
                return false;
        }
    }
    return false;
}

bool Replacement::RemoveLeftover() {
    return LeftBehind(system_, directory_, name_, fileOwner_) &&
           system_.Remove(directory_, name_) == 0;
}

void Replacement::RenameTo(const std::string& name) {
    if (system_.Rename(directory_, name_, name) != 0) {
        // The file may not be replaced, such as one the system keeps append-only.
        if (errno == EPERM)
            throw EFCreateError(fileName_);
        throw EWriteError();
    }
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
    // The file may not be replaced, such as one the system keeps append-only.
    if (errno == EPERM)
        throw EFCreateError(fileName_);
    throw EWriteError();
}

void Replacement::NameAsRecoveryCopy() {
    try {
        // Never over a file that has the name: TakeNewName replaces nothing.
        TakeNewName(copyName_);
    } catch (const EFCreateError&) {
        // A leftover of ours there is of another save of this file under way, which has it
        // changing now; whatever else has the name, or had it a moment ago, is another user's
        // doing, and the copy goes where only this user may make names.
        if (LeftBehind(system_, directory_, copyName_, fileOwner_))
            throw EFileChanged(fileName_);
        if (!beside_)
            throw;
        MoveToCache();
        return;
    }
    named_ = true;
    name_ = copyName_;
}

void Replacement::MoveToCache() {
    FileStatus status;
    if (!existing_ || system_.Status(file_.Get(), status) != 0)
        throw EWriteError();
    // Its bytes stay within reach through the descriptor; its name beside the file goes at once,
    // so that no way out leaves it there.
    const Descriptor beside = std::move(file_);
    Unname();
    CreateInCache();
    if (!CopyFully(system_, beside.Get(), file_.Get(), 0, status.size) ||
        FlushToDisk(system_, file_.Get()) != 0)
        throw EWriteError();
    TakeNewName(copyName_);
    named_ = true;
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

std::string Replacement::RecoveryCopyPath() const {
    return beside_ ? ShownPath(system_, directoryPath_, copyName_)
                   : Join(directoryPath_, copyName_);
}

void Replacement::Unname() {
    if (named_ && system_.Remove(directory_, name_) == 0)
        named_ = false;
}

bool Replacement::FlushDirectory() {
    // EBADF: a directory opened only to work in, which this user may not read.
    return FlushToDisk(system_, directory_) == 0 || errno == EBADF || errno == EINVAL;
}

void Replacement::FlushDirectoryForCertain() {
    if (FlushToDisk(system_, directory_) == 0)
        return;
    if (errno == EBADF || errno == EINVAL) {
        const DiskWait wait;
        if (system_.FlushFileSystem(file_.Get()) == 0)
            return;
    }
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
    Descriptor holder(
        system_, system_.OpenAt(directory_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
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
    switch (ChooseWay(original, replacement, metadata)) {
    case Way::ByRename:
        if (ReplaceByRename(original, replacement, metadata))
            break;
        // Another user's file under the name it needed, in a directory everyone may write.
        [[fallthrough]];
    case Way::InPlace:
        OverwriteInPlace(original, replacement, size, changed, metadata);
        break;
    }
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

} // namespace kestrane::platform
