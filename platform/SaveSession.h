#pragma once

#include "platform/ByteStore.h"
#include "platform/FileImage.h"
#include "platform/FileReplace.h"
#include "platform/FileSystem.h"
#include "platform/HeldFile.h"
#include "platform/NewVersion.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrane::platform {

// What a save gives the file besides its bytes.
struct SaveOptions {
    // The file saved gets the access and modification times of the file loaded.
    bool keepTimes = false;
    // A file saved that is not the one loaded gets the loaded one's permission bits. Else a new
    // file gets those the creation mask leaves, and one that exists keeps its own.
    bool keepPermissions = false;
    // Where a complete save says what of these the file did not take.
    NotKept* notKept = nullptr;
};

// What a file is loaded for: the one thing that decides how it is held and what its load and
// save may do.
enum class LoadIntent {
    // To be saved over: watched for changes where one could pass unseen, and a recovery copy
    // that holds just its bytes is removed at the loading.
    Save,
    // Only looked at: not watched, every leftover of an interrupted save stays where it is, and
    // it is never saved over.
    LookAt,
};

// Told which file a load opened (device and inode; volume and index), before a byte of it is
// read: a caller that works on several files at once may wait there while another of its own
// has that file. False: the other one had it meanwhile and may have saved it, so the name is
// opened anew, and this is told again.
using OpenedFile = std::function<bool(const FileIdentity&)>;

// Everything an image object knows of the file it loaded and of the bytes it is to save: the
// file, held open from its loading on; the bytes, an image of that file (whose changed blocks
// go to the new version the session gives it, NewVersion) or bytes from a stream; and where and
// how they are saved. Where a name leads is decided by identity: the entry the file was loaded
// by (its directory's device and inode, and its name there) stands for the file held, as a link
// there is followed only at the loading, and so does the very name it was loaded by, whose
// entry that is; any other name stands for the file it leads to now (device and inode; on
// Windows the volume and the file's index), so that another name of the file loaded, a link to
// it or a path through "." leads to that very file.
class SaveSession {
public:
    SaveSession(FileSystem& system, std::size_t blockSize)
        : system_(system), blockSize_(blockSize) {}
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;
    ~SaveSession();

    // Opens and holds the file, and makes its image, which `check` looks at before anything
    // else is; then looks for what an interrupted save of it left. Throws EFOpenError,
    // ERecoveryCopy, and what `check` throws. `intent`: what it is loaded for.
    // `directory`: the directory the file must lie in, as a walk read it; a name that leads into
    // another by now (a link put in a directory's place) is not opened (EFOpenError).
    // `opened`: told which file was opened, before anything of it is read (OpenedFile).
    void Load(const std::string& fileName, LoadIntent intent, FunctionRef<void(ByteStore&)> check,
              const std::optional<FileIdentity>& directory = std::nullopt,
              const OpenedFile& opened = {});
    const std::shared_ptr<ByteStore>& Content() const { return content_; }
    // Bytes from elsewhere take the place of those loaded; the file stays held.
    void TakeContent(std::shared_ptr<ByteStore> content) { content_ = std::move(content); }

    // Puts the bytes in the place of the file `fileName` leads to, so that a failure at any point
    // leaves the old file or the new one. Bytes that file already holds are not written again.
    void Save(const std::string& fileName, const SaveOptions& options) const;
    // Another image of the file loaded, as it was loaded, to be written to and then saved to
    // `savedAs` (null: to the file loaded): its changed blocks go where that save will put them
    // (NewVersion), so that a save to another file keeps to the memory of one in place and
    // writes nothing beside the file loaded. Null when the bytes are no image of the file loaded
    // as it was loaded.
    std::shared_ptr<FileImage> ImageToChange(const std::string* savedAs) const;

private:
    // What the name leads to, and so what the save does.
    enum class Target {
        NothingChanged, // the file loaded, which already holds the bytes: only checked
        SameFile,       // the file loaded, whose image was changed: the changed blocks go in
        InputItself,    // the file loaded, and bytes from a stream: all of them go in
        AnotherFile,    // a file that exists and is not the one loaded
        NewFile,        // no file yet
    };
    // `other` gets another file that the name leads to, held from now on.
    Target Decide(const std::string& fileName, ByteStore& content,
                  std::shared_ptr<HeldFile>& other) const;
    SaveMetadata Metadata(Target target, const SaveOptions& options) const;
    // Throws EFileChanged when another program changed the input since it was read.
    void CheckInputUnchanged() const;
    // The image of the file loaded, when the bytes are that, and where its changes go.
    FileImage* ImageOfLoaded() const;
    NewVersion* VersionOfLoaded() const;
    // Where the changes of an image of `file` go, before anything else is known: beside it, or
    // nowhere for a file only looked at.
    static std::shared_ptr<NewVersion> VersionFor(const std::shared_ptr<HeldFile>& file,
                                                  LoadIntent intent);
    // Aims `version` where a save to `fileName` would put its bytes.
    void AimFor(NewVersion& version, const std::string& fileName) const;
    // Where a new file of that name is to be made; throws as a save there does when it cannot.
    Place NewFilePlace(const std::string& fileName) const;
    // The entry of the name the file loaded was loaded by.
    std::optional<Entry> LoadedEntry() const;
    // Whether `place` is where the file loaded was found: the same directory, the same entry.
    bool AtLoadedPlace(const Place& place) const;

    FileSystem& system_;
    std::size_t blockSize_;
    std::shared_ptr<HeldFile> file_; // the file loaded last
    std::string loadedName_;         // the name it was loaded by, as given
    std::optional<Entry> loadedBy_;  // that name's entry, where the name was a link
    LoadIntent intent_ = LoadIntent::Save;
    std::shared_ptr<ByteStore> content_;
    // The new version last handed out whose place is decided later, by this session.
    mutable std::weak_ptr<NewVersion> deferred_;
};

} // namespace kestrane::platform
