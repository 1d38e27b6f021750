#pragma once

#include "platform/FileSystem.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrane::platform {

// A directory held open, and a name in it: where a file is, or is to be made. Every step on the
// file after it has been found goes through these two, so that nobody can swap a path's
// directories or links for others in between.
struct Place {
    Descriptor directory;
    std::string directoryPath; // as it was found, for messages (ShownPath)
    std::string name;          // in `directory`
    std::string fileName;      // as the user gave it, for messages
};

// `name` in `directory` (a place's, as it was found) as a message shows it: from the root, links
// resolved.
std::string ShownPath(FileSystem& system, const std::string& directory, const std::string& name);

// Finds where `fileName` lies, following symbolic links once: a link's target is the file, and
// the link stays. The file itself need not exist, its directory must. Nothing when there is no
// such place, or the name is a link that leads nowhere.
std::optional<Place> FindPlace(FileSystem& system, const std::string& fileName);

// A name's own entry: the directory it lies in, by identity, and its last part there, which as
// an entry is the same whether or not it is a symbolic link.
struct Entry {
    FileStatus directory;
    std::string name;
    bool Same(const Entry& other) const {
        return directory.SameFile(other.directory) && name == other.name;
    }
};
// Nothing when the name's directory cannot be opened, or the name ends in "." or "..".
std::optional<Entry> EntryOfName(FileSystem& system, const std::string& fileName);

// The status of the file that `fileName` leads to now, symbolic links followed: what says which
// file it is. Nothing when it leads to none.
std::optional<FileStatus> StatusOfName(FileSystem& system, const std::string& fileName);

// A file opened once by its name and held open until it is let go of, with its directory: the
// file read is the file that a save later checks and replaces.
class HeldFile {
public:
    // Throws EFOpenError when the file cannot be opened or is not a regular file. With `watch`,
    // a file changed so short a while ago that another change might keep its change time is
    // watched for changes as they happen; any other shows a change in its status, which is all
    // that CheckUnchanged then has (a file that is only read needs no watch at all).
    static std::shared_ptr<HeldFile> Open(FileSystem& system, const std::string& fileName,
                                          bool watch = true);

    HeldFile(FileSystem& system, Place place, Descriptor file, Descriptor watch,
             const FileStatus& status);
    ~HeldFile();

    FileSystem& System() const { return system_; }
    const Place& Where() const { return place_; }
    const std::string& FileName() const { return place_.fileName; }
    // Whether it was opened by the name's own entry, no link followed: Where() is then that
    // entry, the directory the name lay in when it was opened and the name's last part.
    bool OpenedByOwnEntry() const { return ownEntry_; }
    int Fd() const { return file_.Get(); }
    // As it was when the file was opened.
    const FileStatus& Status() const { return status_; }
    std::int64_t Size() const { return status_.size; }

    // Throws EFileChanged when the file no longer holds all of the bytes asked for.
    void Read(std::int64_t offset, std::span<std::uint8_t> out) const;
    // Throws EFileChanged unless the name still refers to this very file, unchanged since it was
    // opened: same file, same size, links, permission bits, owner and group, same modification
    // and change times, no change noted.
    void CheckUnchanged() const;
    // The same, of the file under `name` in its directory, where the save has just moved it:
    // the move itself changed its change time, so that one is not compared.
    void CheckMovedUnchanged(const std::string& name) const;
    // Makes sure that CheckMovedUnchanged sees a change made from now on, which it cannot tell
    // by the change time (the move sets that): a file that was not watched from its opening is
    // watched from now on, unless it was read whole at once, when its bytes as they were read
    // are compared then instead (cheaper for a small file than a watch). Where the system
    // cannot watch, nothing.
    void WatchFromNow() const;
    // Ends the hold: where no open file can be replaced (Windows), a save closes it just before
    // the new file takes its name. Nothing can be read from it after.
    void LetGo() const;

private:
    void Check(const std::string& name, bool moved) const;
    // Whether the file holds just its bytes as they were read, and no more.
    bool HoldsAsRead() const;

    FileSystem& system_;
    Place place_;
    mutable Descriptor file_;
    mutable Descriptor watch_; // none where the system cannot watch the file
    // Of an unwatched file that may be saved over and was read whole at once: its bytes as they
    // were read.
    bool keepsAsRead_ = false;
    bool ownEntry_ = false;
    mutable bool watchTried_ = false; // a watch that the system refused is not asked for again
    mutable std::vector<std::uint8_t> asRead_;
    FileStatus status_;
};

} // namespace kestrane::platform
