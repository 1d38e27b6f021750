#pragma once

#include "platform/FileSystem.h"
#include "platform/HeldFile.h"

#include <cstdint>
#include <string>

namespace kestrane::platform {

// Every name a save may leave behind when it is cut off, and the next run's search for them.
//
// Beside the file: short names of one length, so that they fit beside a name of any length.
//
// A pending one is still being made, or is what the file's name held before the new version took
// it: either way the file is whole, and the next run removes the name. It is made from the file's
// name, which stays across that exchange where the inode does not.
std::string PendingNameFor(const std::string& name);
// For a file that does not exist yet, which no later run looks for.
std::string RandomPendingName();
// A recovery copy is complete and flushed before the file is written in place, which keeps its
// inode: the next run reports it. On Windows, where nothing is written in place, the same name is
// a new version that has not taken the file's name yet (its file index in place of the inode).
std::string RecoveryNameFor(std::uint64_t inode);

// Looks up, for files about to be saved in place, the names beside each that its save looks for
// first and seldom finds: its recovery copy's and its pending name. Whatever the system finds is
// forgotten here; the point is that the system keeps the answer, found or not, in its cache of
// names, and changes it there the moment anyone makes or removes such a name, so that the save's
// own look later is exact and quick. A name not in that cache is looked for in the directory
// itself, which waits while any other thread changes the directory; in a batch of one directory
// every other save is changing it, so those looks are best made before the saves begin. Only
// where the system keeps such answers exactly (FileSystem::KeepsMissingNames); elsewhere, and on
// Windows, it does nothing.
class NamesAhead {
public:
#if defined(_WIN32)
    static constexpr bool Pays = false;
#else
    static constexpr bool Pays = true;
#endif

    explicit NamesAhead(FileSystem& system) : system_(system) {}
    void LookUp(const std::string& fileName);
    // Whether the directory of the last file looked up keeps the answers.
    bool Kept() const {
        return kept_;
    }

private:
    FileSystem& system_;
    std::string directoryPath_;
    Descriptor directory_;
    bool kept_ = false; // the directory's KeepsMissingNames
};

// In the user's cache, for a file beside which the user may make none (POSIX only).
//
// Where the cache's recovery copies go: `$XDG_CACHE_HOME/kestrane/recovery`, else
// `~/.cache/kestrane/recovery`; empty when the user has no home.
std::string RecoveryDirectoryPath();
// That directory, made where it is missing. None when it cannot be made, or is not the user's
// own, or others may write it.
Descriptor OpenRecoveryDirectory(FileSystem& system);
// Named by device and inode, as files of every file system meet there.
std::string CacheCopyName(const FileStatus& file);
std::string CachePendingName(const FileStatus& file);

// Whether `name` in `directory` is a regular file that this user or `owner` made: only such a file
// is taken for what an interrupted save of a file of `owner`'s left behind.
bool LeftBehind(FileSystem& system, int directory, const std::string& name, std::uint32_t owner);

// A note in the user's cache (`notes` in the recovery directory, which is there only while it
// holds one) that a file is being written in place and where the whole new version waits
// meanwhile. It names the file as the file survives
// a remount, so that the next run finds the copy from any name of the file, under any device
// number, and on file systems that number their files anew at each mount. Written and flushed
// before the file's first byte changes; removed once the file is whole again. Kept, like the
// copy, when the write fails part way.
class InPlaceNote {
public:
    // Nothing is noted where the user has no cache: the copy is then found by the file's name
    // only, as before. Throws EWriteError when the note cannot be written.
    InPlaceNote(const HeldFile& file, std::int64_t newSize, const std::string& copyPath,
                bool copyBeside);
    InPlaceNote(const InPlaceNote&) = delete;
    InPlaceNote& operator=(const InPlaceNote&) = delete;
    ~InPlaceNote();

    // Its name on the disk, which must be before the file's first byte changes; it can wait
    // until the copy has its name, so that one flush takes both where they share a journal.
    // Throws EWriteError, with the note removed.
    void FlushName();
    // From now on it stays on every way out but Remove.
    void Keep() { keep_ = true; }
    void Remove();
    const std::string& CopyPath() const { return copyPath_; }
    // Whether it is still there: a run through another name removes one whose copy is not.
    bool Present() const;

private:
    FileSystem& system_;
    Descriptor recovery_;
    Descriptor directory_;
    std::string name_;
    std::string copyPath_;
    // The note, open and locked as long as the save lives, so that no other run takes it for the
    // note of a save that is over before the copy it notes has its name.
    Descriptor held_;
    bool keep_ = false;
};

// Removes what an interrupted save of `file` left under the name a new version of it has while
// it is put in place, for a save that does not take that name itself (it writes in place, or
// nothing): such a version was never the only copy of anything. A save by rename clears the
// name as it takes it.
void ClearPendingName(const HeldFile& file);

// Throws ERecoveryCopy when an interrupted in-place save of `file` left a copy of a version of it
// that differs from the file, found beside the name given, in the cache, or through a note from
// any other name; a copy of just the file's bytes is removed, with its note.
// `clearIdentical` false leaves everything where it is, for a caller that writes nothing.
// On Windows what is found beside the file is only an unfinished new version: one of ours is
// removed, and the file is saved as if it were not there.
void CheckForRecoveryCopy(const HeldFile& file, bool clearIdentical = true);

// Sixteen hexadecimal digits, with leading zeros.
std::string Hex16(std::uint64_t value);
std::uint64_t RandomKey();

} // namespace kestrane::platform
