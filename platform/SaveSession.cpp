#include "platform/SaveSession.h"

#include "platform/Exceptions.h"
#include "platform/NewVersion.h"
#include "platform/PageBuffer.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrane::platform {

namespace {

// Writes all of `content` into `replacement`, straight from where the store keeps it.
void WriteAll(ByteStore& content, Replacement& replacement) {
    std::int64_t at = 0;
    content.View(0, static_cast<std::size_t>(content.Size()),
                 [&](std::span<const std::uint8_t> piece) {
                     replacement.Write(at, piece);
                     at += static_cast<std::int64_t>(piece.size());
                 });
}

// Whether the held file holds just `content`.
bool HoldsJust(const HeldFile& file, ByteStore& content) {
    if (content.Size() != file.Size())
        return false;
    constexpr std::int64_t Piece = std::int64_t{1} << 20;
    const PageBuffer buffer =
        AllocatePageBuffer(static_cast<std::size_t>(std::min(Piece, content.Size())));
    for (std::int64_t at = 0; at < content.Size(); at += Piece) {
        const auto length = static_cast<std::size_t>(std::min(Piece, content.Size() - at));
        if (ReadFully(file.System(), file.Fd(), {buffer.get(), length}, at) !=
            static_cast<ssize_t>(length))
            return false;
        bool same = true;
        std::size_t offset = 0;
        content.View(at, length, [&](std::span<const std::uint8_t> piece) {
            same = same && std::memcmp(buffer.get() + offset, piece.data(), piece.size()) == 0;
            offset += piece.size();
        });
        if (!same)
            return false;
    }
    return true;
}

// All of `content` in the place of the held file `target`.
void Replace(const HeldFile& target, ByteStore& content, const SaveMetadata& metadata) {
    Replacement replacement(target.System(), target.Where(), &target.Status());
    WriteAll(content, replacement);
    const std::vector<ByteRange> everything{{0, content.Size()}};
    PutInPlace(target, replacement, content.Size(), everything, metadata);
}

} // namespace

void SaveSession::Load(const std::string& fileName, LoadIntent intent,
                       FunctionRef<void(ByteStore&)> check,
                       const std::optional<FileIdentity>& directory, const OpenedFile& opened) {
    // What the load is for decides all of how the file is held: one to be saved over is
    // watched where a change could pass unseen, and its loading clears a recovery copy that
    // holds just its bytes; one only looked at leaves everything as it is.
    const bool toSave = intent == LoadIntent::Save;
    std::shared_ptr<HeldFile> file;
    do {
        file = HeldFile::Open(system_, fileName, toSave);
        // The name was looked at before it was opened; what was opened is what counts.
        if (directory) {
            FileStatus held;
            if (system_.Status(file->Where().directory.Get(), held) != 0 ||
                FileIdentity{held.device, held.inode} != *directory)
                throw EFOpenError(fileName);
        }
        // Before a byte of it is read or a leftover looked for.
    } while (opened && !opened(FileIdentity{file->Status().device, file->Status().inode}));
    auto content = std::make_shared<FileImage>(file, blockSize_);
    content->SendChangesTo(VersionFor(file, intent));
    check(*content);
    CheckForRecoveryCopy(*file, toSave);
    // A name opened by its own entry has that entry in the held file; only a link's own entry,
    // which the file held is not in, is looked up.
    loadedBy_.reset();
    if (!file->OpenedByOwnEntry())
        loadedBy_ = EntryOfName(system_, fileName);
    loadedName_ = fileName;
    intent_ = intent;
    file_ = std::move(file);
    content_ = std::move(content);
}

std::optional<Entry> SaveSession::LoadedEntry() const {
    if (!file_->OpenedByOwnEntry())
        return loadedBy_;
    Entry entry{{}, file_->Where().name};
    if (system_.Status(file_->Where().directory.Get(), entry.directory) != 0)
        return std::nullopt;
    return entry;
}

FileImage* SaveSession::ImageOfLoaded() const {
    auto* image = dynamic_cast<FileImage*>(content_.get());
    return image != nullptr && file_ && &image->Original() == file_.get() ? image : nullptr;
}

SaveSession::Target SaveSession::Decide(const std::string& fileName, ByteStore& content,
                                        std::shared_ptr<HeldFile>& other) const {
    const auto loaded = [&] {
        if (const FileImage* image = ImageOfLoaded())
            return image->Changed() ? Target::SameFile : Target::NothingChanged;
        return HoldsJust(*file_, content) ? Target::NothingChanged : Target::InputItself;
    };
    if (file_) {
        // The very name it was loaded by: its entry is where the file held was found.
        if (fileName == loadedName_)
            return loaded();
        if (const std::optional<Entry> entry = EntryOfName(system_, fileName)) {
            if (const std::optional<Entry> mine = LoadedEntry(); mine && entry->Same(*mine))
                return loaded();
        }
        const std::optional<FileStatus> named = StatusOfName(system_, fileName);
        if (named && named->SameFile(file_->Status()))
            return loaded();
    }
    try {
        other = HeldFile::Open(system_, fileName);
    } catch (const EFOpenError&) {
        return Target::NewFile;
    }
    // The name has come to lead to the file loaded since it was looked at.
    if (file_ && other->Status().SameFile(file_->Status())) {
        other.reset();
        return loaded();
    }
    // Another program has put a file of its own where the one loaded was.
    if (AtLoadedPlace(other->Where()))
        throw EFileChanged(file_->FileName());
    return Target::AnotherFile;
}

Place SaveSession::NewFilePlace(const std::string& fileName) const {
    std::optional<Place> place = FindPlace(system_, fileName);
    FileStatus existing;
    if (place && AtLoadedPlace(*place)) // the file loaded has gone meanwhile
        throw EFileChanged(file_->FileName());
    if (!place || system_.StatusAt(place->directory.Get(), place->name, existing) == 0)
        throw EFCreateError(fileName);
    return std::move(*place);
}

bool SaveSession::AtLoadedPlace(const Place& place) const {
    if (!file_ || place.name != file_->Where().name)
        return false;
    FileStatus mine;
    FileStatus theirs;
    return system_.Status(file_->Where().directory.Get(), mine) == 0 &&
           system_.Status(place.directory.Get(), theirs) == 0 && mine.SameFile(theirs);
}

SaveMetadata SaveSession::Metadata(Target target, const SaveOptions& options) const {
    SaveMetadata metadata;
    metadata.notKept = options.notKept;
    if (!file_)
        return metadata;
    const FileStatus& read = file_->Status();
    if (options.keepTimes)
        metadata.times = FileTimes{read.accessed, read.modified};
    if (options.keepPermissions && (target == Target::AnotherFile || target == Target::NewFile))
        metadata.permissions = read.mode & 0777;
    return metadata;
}

void SaveSession::Save(const std::string& fileName, const SaveOptions& options) const {
    MemoryBytes nothing;
    ByteStore& content = content_ ? *content_ : nothing;
    std::shared_ptr<HeldFile> other;
    const Target target = Decide(fileName, content, other);
    // Held without a watch, and its leftovers not cleared: no save over it could be sure.
    if (intent_ == LoadIntent::LookAt && target != Target::AnotherFile && target != Target::NewFile)
        throw Exception("Save over a file loaded only to be looked at");
    const SaveMetadata metadata = Metadata(target, options);
    switch (target) {
    case Target::NothingChanged:
        // Nothing is written, but the file must still be the one that was read.
        file_->CheckUnchanged();
        ClearPendingName(*file_);
        return;
    case Target::SameFile:
        // The name came to lead to the file loaded after the image's changes went elsewhere.
        if (NewVersion* version = ImageOfLoaded()->ChangesGoTo();
            version != nullptr && version->Beside())
            version->SaveOverOriginal(*ImageOfLoaded(), metadata);
        else
            Replace(*file_, content, metadata);
        return;
    case Target::InputItself:
        Replace(*file_, content, metadata);
        return;
    case Target::AnotherFile:
        if (NewVersion* version = VersionOfLoaded();
            version != nullptr && version->IsFor(&other->Status(), other->Where())) {
            const std::vector<ByteRange> everything{{0, content.Size()}};
            PutInPlace(*other, version->Complete(*ImageOfLoaded()), content.Size(), everything,
                       metadata);
            return;
        }
        Replace(*other, content, metadata);
        return;
    case Target::NewFile: {
        const Place place = NewFilePlace(fileName);
        if (NewVersion* version = VersionOfLoaded();
            version != nullptr && version->IsFor(nullptr, place)) {
            PlaceNewFile(place, version->Complete(*ImageOfLoaded()), metadata);
            return;
        }
        Replacement replacement(system_, place, nullptr);
        WriteAll(content, replacement);
        PlaceNewFile(place, replacement, metadata);
        return;
    }
    }
}

std::shared_ptr<NewVersion> SaveSession::VersionFor(const std::shared_ptr<HeldFile>& file,
                                                    LoadIntent intent) {
    if (intent == LoadIntent::LookAt)
        return std::make_shared<NewVersion>(
            file, std::make_exception_ptr(Exception("A file loaded only to be looked at")));
    return std::make_shared<NewVersion>(file);
}

std::shared_ptr<NewVersion> SaveSession::VersionFor(const std::string& fileName) const {
    if (intent_ == LoadIntent::LookAt)
        return VersionFor(file_, intent_);
    try {
        std::shared_ptr<HeldFile> other;
        switch (Decide(fileName, *content_, other)) {
        case Target::NothingChanged:
        case Target::SameFile:
        case Target::InputItself:
            return std::make_shared<NewVersion>(file_); // the file loaded's own save
        case Target::AnotherFile: {
            std::optional<Place> place = FindPlace(system_, fileName);
            if (!place)
                throw EFCreateError(fileName);
            return std::make_shared<NewVersion>(
                file_, std::make_shared<const Place>(std::move(*place)), other->Status());
        }
        case Target::NewFile:
            return std::make_shared<NewVersion>(
                file_, std::make_shared<const Place>(NewFilePlace(fileName)), std::nullopt);
        }
    } catch (const Exception&) {
        // The save says why, when it comes to it; until then nothing may go beside the file read.
        return std::make_shared<NewVersion>(file_, std::current_exception());
    }
    return std::make_shared<NewVersion>(file_);
}

NewVersion* SaveSession::VersionOfLoaded() const {
    FileImage* image = ImageOfLoaded();
    return image != nullptr ? image->ChangesGoTo() : nullptr;
}

std::shared_ptr<FileImage> SaveSession::ImageToChange(const std::string* savedAs) const {
    const FileImage* image = ImageOfLoaded();
    if (image == nullptr)
        return nullptr;
    std::shared_ptr<FileImage> copy = image->Copy();
    if (copy)
        copy->SendChangesTo(savedAs != nullptr ? VersionFor(*savedAs)
                                               : std::make_shared<NewVersion>(file_));
    return copy;
}

} // namespace kestrane::platform
