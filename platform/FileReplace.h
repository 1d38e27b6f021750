#pragma once

#include "platform/FileSystem.h"
#include "platform/HeldFile.h"
#include "platform/SaveNames.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestrane::platform {

// A stretch of a file's bytes.
struct ByteRange {
    std::int64_t offset;
    std::int64_t size;
};

struct FileTimes {
    FileTime accessed;
    FileTime modified;
};

// What a save that is complete could not give the file of what was asked for: the errno of the
// refusal, 0 where it was given.
struct NotKept {
    int permissions = 0;
    int times = 0;
};

// What a save gives the file besides its bytes, where the caller wants more than the usual.
struct SaveMetadata {
    // Else a file that exists keeps its own, and a new one gets the default ones.
    std::optional<mode_t> permissions;
    // Else the time of the save.
    std::optional<FileTimes> times;
    // Where the save says what of these it could not give; only a file written in place, which
    // only its owner may give them, can refuse them.
    NotKept* notKept = nullptr;
};

// The new bytes of a file, in a file of their own that no other program sees until it takes the
// file's place: an unnamed file, or where the system makes none, a file under the name that a
// new version of this file has while it is put in place. It is made beside the file when the
// user may make files there, else, for a file that exists, in the user's cache directory, from
// where only an in-place save can put it; so it is when it needs a name beside the file that
// another user has made first, as anyone may in a directory everyone may write. Whatever name it
// has is removed again on every way out but a finished save.
class Replacement {
public:
    // Throws EFCreateError when the file may not be written or no such file can be made.
    Replacement(FileSystem& system, const Place& place, const FileStatus* existing);
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    int Fd() const { return file_.Get(); }
    // Throws EWriteError.
    void Write(std::int64_t offset, std::span<const std::uint8_t> bytes);
    // Bytes written to it by other means (a FileWindow onto it): handed to the disk as Write's
    // are.
    void WrittenElsewhere(std::int64_t offset, std::int64_t size) { Written(offset, size); }
    // The same stretch of `original`; throws EWriteError, or EFileChanged when the original no
    // longer holds it.
    void CopyFrom(const HeldFile& original, ByteRange range);

    // The steps of placing it, each throwing EWriteError (EFCreateError for a name that is
    // taken) when it fails.
    bool Beside() const { return beside_; }
    void Flush();
    // Under its own name, when it has none yet. False, naming nothing, when a file that is no
    // leftover of ours has that name: the next run would look for it there, so it can only be
    // written in place.
    bool Name();
    // Under `name` in its directory, its own name given up.
    void RenameTo(const std::string& name);
    // Trades names with the file `name` in its directory, in one step: its own name then holds
    // that file. False when the system cannot trade names; EFileChanged when there is no such
    // file.
    bool Exchange(const std::string& name);
    const std::string& OwnName() const { return name_; }
    // Under the name the next run looks for a recovery copy by, for an in-place save. Where a
    // file that is no leftover of ours has that name beside the file, the copy goes to the
    // user's cache instead, where the next run looks as well (EFCreateError where the user has
    // none).
    void NameAsRecoveryCopy();
    void LinkAs(const std::string& name);
    // Under `name` in its directory, where no file is yet, its own name given up: linked, or on
    // a file system without hard links renamed, either way without replacing any file there
    // (EFCreateError when the name has been taken).
    void TakeNewName(const std::string& name);
    void Unname();
    // For a new file; throws EWriteError.
    void SetMode(mode_t mode);
    // Throws EWriteError.
    void SetTimes(const FileTimes& times);
    // Makes it `size` bytes long, zeros where nothing was written.
    void Resize(std::int64_t size);
    // Gives the first `size` bytes their room on the disk before they are written, where the
    // system can; the file's length stays as it is.
    void Reserve(std::int64_t size);
    // Only reports whether it could: a directory that cannot be flushed by this user at all
    // counts as flushed.
    bool FlushDirectory();
    // Makes certain that its name in the directory is on the disk: a directory this user may
    // not read is flushed with its whole file system. Throws EWriteError where neither can be.
    void FlushDirectoryForCertain();
    // From now on its name stays on every way out.
    void Keep() { keep_ = true; }
    std::string Path() const;
    // Where it is once named as a recovery copy, should that name be free beside the file.
    std::string RecoveryCopyPath() const;

private:
    // In directory_ under name_ when no unnamed file can be made there. False, with errno set,
    // when no file can be made; a name already taken is another file's unless the name is only
    // the save's own (`nameIsTheFiles` false), when another is tried. `mode` as for a new file.
    bool Create(bool nameIsTheFiles, mode_t mode);
    // Removes what an interrupted save of the file left under the name this one is to take: the
    // old version, or a new one that never took the file's place. False when something else
    // has the name.
    bool RemoveLeftover();
    // In the cache directory from now on, as its recovery copy there: a new file made there,
    // which gets a copy of this one's bytes and is flushed. Whatever name this one had goes.
    void MoveToCache();
    // Makes it a new file in the cache directory, under its pending name there when it must
    // have one: no file may be made beside the file, or none under a name the next run finds.
    void CreateInCache();
    // Begins the disk's work on what was written since the last time, every few MiB, so that the
    // flush before the file takes its place waits only for the last of it.
    void Written(std::int64_t offset, std::int64_t size);

    FileSystem& system_;
    std::string fileName_;      // for messages
    Descriptor cacheDirectory_; // held while the replacement is made there
    int directory_ = -1;        // where it is: beside the file, or in the cache directory
    std::string directoryPath_;
    std::uint32_t fileOwner_;            // of the file it replaces
    std::optional<FileStatus> existing_; // the file it replaces, if any
    bool beside_ = true;
    std::string name_;     // the name it has, or will have, there
    std::string copyName_; // as a recovery copy there
    bool named_ = false;
    bool keep_ = false;
    Descriptor file_;
    std::int64_t unstartedFrom_ = 0; // what was written and not yet handed to the disk
    std::int64_t unstartedTo_ = 0;
};

// Puts `replacement`, complete with all `size` bytes, in the place of `original`. Only the
// file that was read is replaced: just before, the name must still refer to it, unchanged
// (else EFileChanged, and the other program's version stays).
// - By rename, when the file has one link and the replacement, beside it, can be given the
//   file's owner, group, permission bits, extended attributes and access lists, and its pending
//   name is not another user's file: flushed, then
//   named and at once traded for the file, which is checked once more under the replacement's
//   name (traded back if it changed meanwhile) and removed; then the directory flushed.
// - Otherwise in place: the replacement is flushed and named as a recovery copy, the file is
//   opened for writing and checked once more, the `changed` stretches are written over it and
//   flushed, and the copy is removed; so the file keeps its inode, links, owner and attributes.
//   A failure once the file is being written leaves the copy and says where it is; so does a
//   file whose length is not the new one after the writes, which another program writing it at
//   the same moment has left holding some of each version.
// Either way the file then gets what `metadata` asks for, before it is flushed; written in place,
// what it does not take goes to `metadata.notKept`, and the save is complete all the same.
// Throws EFCreateError when the user may not write the file, EWriteError when a step fails.
void PutInPlace(const HeldFile& original, Replacement& replacement, std::int64_t size,
                std::span<const ByteRange> changed, const SaveMetadata& metadata = {});

// Gives `replacement` the name of `place`, where no file is yet: a new file with the default
// permission bits, or those `metadata` asks for. Throws EFCreateError when the name has been
// taken meanwhile.
void PlaceNewFile(const Place& place, Replacement& replacement, const SaveMetadata& metadata = {});

} // namespace kestrane::platform
