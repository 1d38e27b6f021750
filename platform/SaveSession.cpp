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
        // The name was looked at before it was opened; what was opened is what counts. A link's
        // own entry is the one the walk read, in the directory its name leads to now; the file it
        // leads to may lie anywhere, as when it is named.
        if (directory) {
            std::optional<FileStatus> held;
            if (!file->OpenedByOwnEntry()) {
                if (const std::optional<Entry> entry = EntryOfName(system_, fileName))
                    held = entry->directory;
            } else if (FileStatus status;
                       system_.Status(file->Where().directory.Get(), status) == 0) {
                held = status;
            }
            if (!held || FileIdentity{held->device, held->inode} != *directory)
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

SaveSession::~SaveSession() {
    // An image may outlive the session: where its changes go can no longer be decided.
    if (const std::shared_ptr<NewVersion> version = deferred_.lock();
        version && version->Undecided())
        version->AimNowhere(std::make_exception_ptr(Exception("The save session has ended")));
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
        if (NewVersion* version = VersionOfLoaded(); version != nullptr) {
            if (version->Undecided())
                version->AimBeside();
            // Unless the name came to lead to the file loaded after the changes went elsewhere.
            if (version->Beside()) {
                version->SaveOverOriginal(*ImageOfLoaded(), metadata);
                return;
            }
        }
        Replace(*file_, content, metadata);
        return;
    case Target::InputItself:
        Replace(*file_, content, metadata);
        return;
    case Target::AnotherFile:
        // What a save of that file stopped half way left is found as a run on it finds it: its
        // copy would otherwise keep the name a save in place needs, or outlive its file.
        CheckForRecoveryCopy(*other, /*clearIdentical=*/true);
        if (NewVersion* version = VersionOfLoaded(); version != nullptr) {
            if (version->Undecided()) {
                std::optional<Place> place = FindPlace(system_, fileName);
                if (!place)
                    throw EFCreateError(fileName);
                version->AimAt(std::make_shared<const Place>(std::move(*place)), other->Status());
            }
            if (version->IsFor(&other->Status(), other->Where())) {
                const std::vector<ByteRange> everything{{0, content.Size()}};
                Replacement& complete = version->Complete(*ImageOfLoaded());
                CheckInputUnchanged();
                PutInPlace(*other, complete, content.Size(), everything, metadata);
                return;
            }
        }
        CheckInputUnchanged();
        Replace(*other, content, metadata);
        return;
    case Target::NewFile: {
        const auto place = std::make_shared<const Place>(NewFilePlace(fileName));
        if (NewVersion* version = VersionOfLoaded(); version != nullptr) {
            // Aimed here just now, or before, when a block left memory: then only if here.
            const bool undecided = version->Undecided();
            if (undecided)
                version->AimAt(place, std::nullopt);
            if (undecided || version->IsFor(nullptr, *place)) {
                Replacement& complete = version->Complete(*ImageOfLoaded());
                CheckInputUnchanged();
                PlaceNewFile(*place, complete, metadata);
                return;
            }
        }
        Replacement replacement(system_, *place, nullptr);
        WriteAll(content, replacement);
        CheckInputUnchanged();
        PlaceNewFile(*place, replacement, metadata);
        return;
    }
    }
}

// A result for another file is made of what was read of the input and of its unchanged
// stretches, copied from it at the end: a change meanwhile would mix two versions in it.
void SaveSession::CheckInputUnchanged() const {
    if (file_)
        file_->CheckUnchanged();
}

std::shared_ptr<NewVersion> SaveSession::VersionFor(const std::shared_ptr<HeldFile>& file,
                                                    LoadIntent intent) {
    if (intent == LoadIntent::LookAt)
        return std::make_shared<NewVersion>(
            file, std::make_exception_ptr(Exception("A file loaded only to be looked at")));
    return std::make_shared<NewVersion>(file);
}

void SaveSession::AimFor(NewVersion& version, const std::string& fileName) const {
    try {
        std::shared_ptr<HeldFile> other;
        switch (Decide(fileName, *content_, other)) {
        case Target::NothingChanged:
        case Target::SameFile:
        case Target::InputItself:
            version.AimBeside(); // the file loaded's own save
            return;
        case Target::AnotherFile: {
            std::optional<Place> place = FindPlace(system_, fileName);
            if (!place)
                throw EFCreateError(fileName);
            version.AimAt(std::make_shared<const Place>(std::move(*place)), other->Status());
            return;
        }
        case Target::NewFile:
            version.AimAt(std::make_shared<const Place>(NewFilePlace(fileName)), std::nullopt);
            return;
        }
    } catch (const Exception&) {
        // The save says why, when it comes to it; until then nothing may go beside the file read.
        version.AimNowhere(std::current_exception());
    }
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
    if (!copy)
        return nullptr;
    if (savedAs == nullptr || intent_ == LoadIntent::LookAt) {
        copy->SendChangesTo(VersionFor(file_, intent_));
        return copy;
    }
    // Decided once a block must leave memory, or else by the save itself.
    auto version = std::make_shared<NewVersion>(
        file_, [this, name = *savedAs](NewVersion& self) { AimFor(self, name); });
    deferred_ = version;
    copy->SendChangesTo(std::move(version));
    return copy;
}

} // namespace kestrane::platform
