#include "platform/Bitmap.h"

#include "platform/Exceptions.h"
#include "platform/FileImage.h"
#include "platform/FileReplace.h"
#include "platform/MemoryStream.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace kestrane::platform {

namespace {

constexpr std::int64_t MinimumCheckedSize = 18; // "BM" ... the header size at offset 14

std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Writes all of `content` into `replacement`, straight from where the store keeps it.
void WriteAll(ByteStore& content, Replacement& replacement) {
    std::int64_t at = 0;
    content.View(0, static_cast<std::size_t>(content.Size()),
                 [&](std::span<const std::uint8_t> piece) {
                     replacement.Write(at, piece);
                     at += static_cast<std::int64_t>(piece.size());
                 });
}

} // namespace

void TBitmap::CheckContent(ByteStore& content) {
    if (content.Size() == 0)
        return;
    std::array<std::uint8_t, MinimumCheckedSize> start{};
    if (content.Size() < MinimumCheckedSize)
        throw EInvalidGraphic();
    content.Read(0, start);
    if (start[0] != 'B' || start[1] != 'M')
        throw EInvalidGraphic();
    const std::uint32_t headerSize = ReadLittleEndian32(start.data() + 14);
    if (headerSize != 12 && headerSize != 40)
        throw EInvalidGraphic();
}

void TBitmap::LoadFromFile(const std::string& fileName, bool onlyRead) {
    std::shared_ptr<HeldFile> file = HeldFile::Open(system_, fileName, !onlyRead);
    auto content = std::make_shared<FileImage>(file, blockSize_);
    CheckContent(*content);
    CheckForRecoveryCopy(*file, !onlyRead);
    file_ = std::move(file);
    content_ = std::move(content);
}

void TBitmap::SaveToStream(TMemoryStream& stream) const {
    if (!content_)
        return;
    if (const auto* image = dynamic_cast<const FileImage*>(content_.get());
        image != nullptr && stream.Size() == 0 && stream.Position() == 0) {
        if (std::shared_ptr<FileImage> copy = image->Copy()) {
            stream.Adopt(std::move(copy));
            stream.Seek(0, SeekOrigin::End);
            return;
        }
    }
    content_->View(0, static_cast<std::size_t>(Size()), [&](std::span<const std::uint8_t> piece) {
        stream.Write(piece.data(), static_cast<std::int64_t>(piece.size()));
    });
}

void TBitmap::LoadFromStream(TMemoryStream& stream) {
    std::shared_ptr<ByteStore> content =
        stream.Position() == 0 ? stream.Share() : CopyToMemory(*stream.Share(), stream.Position());
    CheckContent(*content);
    content_ = std::move(content);
    stream.Seek(0, SeekOrigin::End);
}

void TBitmap::SaveToFile(const std::string& fileName, const SaveMetadata& metadata) const {
    MemoryBytes nothing;
    ByteStore& content = content_ ? *content_ : nothing;
    const std::vector<ByteRange> everything{{0, content.Size()}};
    // Under the name loaded, the file that was read is the one replaced; another name is looked
    // up now.
    std::shared_ptr<HeldFile> target = file_ && fileName == file_->FileName() ? file_ : nullptr;
    if (target) {
        if (auto* image = dynamic_cast<FileImage*>(&content);
            image != nullptr && &image->Original() == target.get()) {
            image->SaveOverOriginal(metadata);
            return;
        }
    } else {
        try {
            target = HeldFile::Open(system_, fileName);
        } catch (const EFOpenError&) {
            std::optional<Place> place = FindPlace(system_, fileName);
            FileStatus existing;
            if (!place || system_.StatusAt(place->directory.Get(), place->name, existing) == 0)
                throw EFCreateError(fileName);
            Replacement replacement(system_, *place, nullptr);
            WriteAll(content, replacement);
            PlaceNewFile(*place, replacement, metadata);
            return;
        }
    }
    Replacement replacement(system_, target->Where(), &target->Status());
    WriteAll(content, replacement);
    PutInPlace(*target, replacement, content.Size(), everything, metadata);
}

} // namespace kestrane::platform
