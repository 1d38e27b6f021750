// Replacing a file on Windows. The new bytes go to a file of their own beside the old one, under
// a name only the save uses, opened by nobody else; flushed, it takes the old file's name with
// ReplaceFileW, which carries the old file's attributes, access list and alternate streams over.
// A file that is open cannot be replaced there, so the old file is held until just before.

#include "platform/Exceptions.h"
#include "platform/FileReplace.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace kestrane::platform {

namespace {

// Sharing violations and refused access: another program holds the file, or the user may not
// replace it.
// The program that has the file open, or those that have, as the system names them; empty where
// it cannot tell.
std::string HoldersOf(FileSystem& system, int directory, const std::string& name) {
    std::vector<std::string> programs;
    std::string shown;
    if (system.Holders(directory, name, programs) == 0)
        for (const std::string& program : programs)
            shown += (shown.empty() ? "" : ", ") + program;
    return shown;
}

bool Refused(int error) {
    return error == EBUSY || error == EACCES || error == EPERM;
}

// The attributes a move would not keep, and not every ReplaceFileW either: hidden, system,
// archive, not content indexed.
constexpr std::uint32_t KeptAttributes = 0x2 | 0x4 | 0x20 | 0x2000;

} // namespace

Replacement::Replacement(FileSystem& system, const Place& place, const FileStatus* existing)
    : system_(system), fileName_(place.fileName), directory_(place.directory.Get()),
      directoryPath_(place.directoryPath) {
    // A read-only file is not to be written, whoever may write its directory.
    if (existing != nullptr && system.MayWrite(place.directory.Get(), place.name) != 0)
        throw EFCreateError(fileName_);
    // A new file's version is named from the name it is to take, so that the next run to make
    // that file finds what an interrupted one left there.
    name_ = existing != nullptr ? RecoveryNameFor(existing->inode) : PendingNameFor(place.name);
    if (!Create(existing != nullptr, 0600))
        throw EFCreateError(fileName_);
}

bool Replacement::Create(bool nameIsTheFiles, mode_t) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        file_ = Descriptor(system_, system_.OpenAt(directory_, name_,
                                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (file_) {
            named_ = true;
            return true;
        }
        if (errno != EEXIST || nameIsTheFiles)
            return false;
        // Never the only copy of anything: one that is not open (another run's save under way)
        // is removed. Else a name of its own.
        FileStatus left;
        if (attempt == 0 && system_.StatusAt(directory_, name_, left) == 0 && left.IsRegular() &&
            system_.Remove(directory_, name_) == 0)
            continue;
        name_ = RecoveryNameFor(RandomKey());
    }
    return false;
}

Replacement::~Replacement() {
    // Open, it could not be removed.
    file_.Close();
    if (named_ && !keep_)
        system_.Remove(directory_, name_);
}

// It has a name from the start.
bool Replacement::Name() {
    return true;
}

void Replacement::RenameTo(const std::string& name) {
    // Open, it could not take the name.
    if (file_.Close() != 0)
        throw EWriteError();
    const auto failed = [&] {
        if (Refused(errno))
            throw EFCreateError(fileName_);
        throw EWriteError();
    };
    FileStatus old;
    const bool replacing = system_.StatusAt(directory_, name, old) == 0;
    if (!replacing && errno != ENOENT)
        failed();
    if (replacing) {
        // An old file that another program holds cannot be replaced; asked first, since Wine's
        // ReplaceFileW leaves a file of its own behind when it finds that out.
        if (system_.MayReplace(directory_, name) != 0) {
            if (errno == EBUSY)
                throw EFileInUse(fileName_, HoldersOf(system_, directory_, name));
            failed();
        }
        if ((old.windowsAttributes & KeptAttributes) != 0 &&
            system_.SetWindowsAttributes(directory_, name_,
                                         old.windowsAttributes & KeptAttributes) != 0)
            failed();
        // It needs a file system that can carry the old file's attributes, access list and
        // alternate streams over; elsewhere the new file is moved over the old one.
        if (system_.Can().replaceFile && system_.Replace(directory_, name_, name) == 0) {
            named_ = false;
            return;
        }
        if (system_.Can().replaceFile && !SystemCannot(errno) && errno != ENOENT)
            failed();
    }
    if (system_.Rename(directory_, name_, name) != 0)
        failed();
    named_ = false;
}

void Replacement::LinkAs(const std::string& name) {
    if (system_.LinkAt(directory_, name_, name) == 0)
        return;
    if (errno == EEXIST)
        throw EFCreateError(fileName_);
    throw EWriteError();
}

void Replacement::TakeNewName(const std::string& name) {
    if (system_.LinkAt(directory_, name_, name) == 0) {
        Unname();
        return;
    }
    if (errno == EEXIST)
        throw EFCreateError(fileName_);
    if (!SystemCannot(errno))
        throw EWriteError();
    // FAT keeps no second name for a file: it moves to the new name instead, closed, as an open
    // file cannot be moved.
    if (file_.Close() != 0)
        throw EWriteError();
    if (system_.RenameNoReplace(directory_, name_, name) != 0) {
        if (errno == EEXIST)
            throw EFCreateError(fileName_);
        throw EWriteError();
    }
    named_ = false;
}

void Replacement::FlushDirectoryForCertain() {}

void Replacement::Unname() {
    file_.Close();
    if (named_ && system_.Remove(directory_, name_) == 0)
        named_ = false;
}

// The replacing calls write through to the disk themselves.
bool Replacement::FlushDirectory() {
    return true;
}

std::string Replacement::Path() const {
    return ShownPath(system_, directoryPath_, name_);
}

namespace {

// The one way here: nothing is written into the file itself, so the new version, beside it, takes
// its name with ReplaceFileW (Replacement::RenameTo), which carries the old file's attributes,
// access list and alternate streams over. The times go on before the name: taking it keeps
// them. The read-only attribute goes on only once the replacement is closed, as it would refuse
// the replacing.
void ReplaceByReplaceFile(const HeldFile& original, Replacement& replacement,
                          const SaveMetadata& metadata) {
    original.CheckUnchanged();
    const Place& place = original.Where();
    if (original.System().MayWrite(place.directory.Get(), place.name) != 0)
        throw EFCreateError(original.FileName());
    if (metadata.times)
        replacement.SetTimes(*metadata.times);
    replacement.Flush();
    original.CheckUnchanged();
    // Held without sharing for removal, the file could not be replaced; nobody could change it
    // up to here, and a program that opens it now makes the replacing fail.
    original.LetGo();
    replacement.RenameTo(place.name);
}

} // namespace

// Windows keeps a file's identity, links and attributes across ReplaceFileW, and lets no other
// program write a held file: there is no other way to choose.
void PutInPlace(const HeldFile& original, Replacement& replacement, std::int64_t,
                std::span<const ByteRange>, const SaveMetadata& metadata) {
    ReplaceByReplaceFile(original, replacement, metadata);
}

void PlaceNewFile(const Place& place, Replacement& replacement, const SaveMetadata& metadata) {
    if (metadata.times)
        replacement.SetTimes(*metadata.times);
    if (metadata.permissions)
        replacement.SetMode(*metadata.permissions);
    replacement.Flush();
    replacement.TakeNewName(place.name);
}

} // namespace kestrane::platform
