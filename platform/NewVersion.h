#pragma once

#include "platform/FileReplace.h"
#include "platform/HeldFile.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestrane::platform {

class FileImage;

// The new version of a loaded file that an image of it makes as it is rewritten: each changed
// block goes, as it leaves the image's memory, to a replacement made where the save will put it
// (beside the file loaded, or at another file's place for a save there), and the blocks that did
// not change are copied from the file loaded, inside the system, once the save comes. Where it
// goes is the save session's decision (SaveSession), made before the image is written to; the
// image only hands it blocks (FileImage::SendChangesTo).
class NewVersion {
public:
    // Beside the file loaded, for a save over it.
    explicit NewVersion(std::shared_ptr<const HeldFile> original);
    // For the file at `place`: `existing` is its status, none for a new file. The place holds
    // the directory it is in. No file there is held: on Windows that would keep the file from
    // being replaced.
    NewVersion(std::shared_ptr<const HeldFile> original, std::shared_ptr<const Place> place,
               std::optional<FileStatus> existing);
    // Nowhere, for the reason `why`, which is thrown once a block must be written.
    NewVersion(std::shared_ptr<const HeldFile> original, std::exception_ptr why);
    // Where it goes, decided by `aim` (with AimAt, AimNowhere or AimBeside) just before the first
    // block is taken, if one is before the save, which otherwise decides it itself: the save has
    // looked where its name leads by then, and a picture that fits in memory needs no other look.
    using Aim = std::function<void(NewVersion&)>;
    NewVersion(std::shared_ptr<const HeldFile> original, Aim aim);
    NewVersion(const NewVersion&) = delete;
    NewVersion& operator=(const NewVersion&) = delete;
    ~NewVersion();

    // The image's side. Where the block of `size` bytes at `offset` is written: the
    // replacement, made when the first block comes. Throws as making it does (EFCreateError,
    // EWriteError), or why there is nowhere for it.
    Replacement& Take(std::int64_t offset, std::int64_t size);
    // Whether a block has been taken.
    bool Begun() const { return replacement_ != nullptr; }
    // Where the blocks taken can be read back.
    int Fd() const { return replacement_->Fd(); }

    // The save's side. Each of these only before a block is taken, and ends a pending Aim.
    void AimAt(std::shared_ptr<const Place> place, std::optional<FileStatus> existing);
    void AimNowhere(std::exception_ptr why);
    void AimBeside();
    // Whether where it goes is still to be decided.
    bool Undecided() const { return static_cast<bool>(aim_); }
    bool Beside() const { return !place_ && !nowhere_ && !aim_; }
    // Whether it is for the file of status `existing` at `place`, or for a new file there
    // (`existing` null).
    bool IsFor(const FileStatus* existing, const Place& place) const;
    // Puts `image`'s bytes in the place of the file loaded (PutInPlace), the blocks it did not
    // change copied over from that file inside the system. Writes nothing when not a byte has
    // changed, though the file must still be the one that was read. Returns whether it wrote.
    bool SaveOverOriginal(FileImage& image, const SaveMetadata& metadata = {});
    // The replacement with all of `image`'s bytes, for a save elsewhere.
    Replacement& Complete(FileImage& image);

private:
    void Make();
    // Hands over what the image still holds, writes the rest, and returns the stretches that
    // are not the file loaded's own bytes.
    std::vector<ByteRange> Fill(FileImage& image);

    std::shared_ptr<const HeldFile> original_;
    std::shared_ptr<const Place> place_;
    std::optional<FileStatus> existing_;
    std::exception_ptr nowhere_;
    Aim aim_;
    std::unique_ptr<Replacement> replacement_;
    std::map<std::int64_t, std::int64_t> taken_; // the blocks written there: offset, size
};

} // namespace kestrane::platform
