/*
 * Holds a bitmap file's bytes through session_ and passes them between files and memory streams
 * without decoding them. Both ways in, from a file and from a stream, put the bytes through
 * CheckContent. File work is left to the session, while the stream methods choose here between
 * handing over a whole store and copying bytes.
 */
#include "platform/Bitmap.h"

#include "platform/Exceptions.h"
#include "platform/FileImage.h"
#include "platform/MemoryStream.h"

#include <array>

namespace kestrane::platform {

namespace {

constexpr std::int64_t MinimumCheckedSize = 18; // "BM" ... the header size at offset 14

std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

} // namespace

// Empty content passes, so loading nothing is no error; content of 1 to 17 bytes is refused before
// the fixed 18-byte read.
void TBitmap::CheckContent(ByteStore& content) {
    if (content.Size() == 0)
        return;
    std::array<std::uint8_t, MinimumCheckedSize> start{};
    if (content.Size() < MinimumCheckedSize)
        throw EInvalidGraphic();
    content.Read(0, start);
    if (start[0] != 'B' || start[1] != 'M')
        throw EInvalidGraphic();
    // Stored lowest byte first: 28 00 00 00 (hex) reads as 40, which passes.
    const std::uint32_t headerSize = ReadLittleEndian32(start.data() + 14);
    if (headerSize != 12 && headerSize != 40)
        throw EInvalidGraphic();
}

void TBitmap::LoadFromFile(const std::string& fileName, LoadIntent intent,
                           const std::optional<FileIdentity>& directory, const OpenedFile& opened) {
    session_.Load(
        fileName, intent, [](ByteStore& content) { CheckContent(content); }, directory, opened);
}

void TBitmap::SaveToStream(TMemoryStream& stream) const {
    SaveToStream(stream, nullptr);
}

void TBitmap::SaveToStream(TMemoryStream& stream, const std::string& savedAs) const {
    SaveToStream(stream, &savedAs);
}

void TBitmap::SaveToStream(TMemoryStream& stream, const std::string* savedAs) const {
    const std::shared_ptr<ByteStore>& content = session_.Content();
    if (!content)
        return;
    // Only a stream with no bytes and its position at 0 can adopt a whole image. The seek then
    // leaves the position at the end, as the piecewise write below would.
    if (stream.Size() == 0 && stream.Position() == 0) {
        if (std::shared_ptr<FileImage> copy = session_.ImageToChange(savedAs)) {
            stream.Adopt(std::move(copy));
            stream.Seek(0, SeekOrigin::End);
            return;
        }
    }
    // Bytes in memory: nothing of them goes beside the file loaded before the save.
    content->View(0, static_cast<std::size_t>(Size()), [&](std::span<const std::uint8_t> piece) {
        stream.Write(piece.data(), static_cast<std::int64_t>(piece.size()));
    });
}

void TBitmap::LoadFromStream(TMemoryStream& stream) {
    // At position 0 the stream's shared store is used itself; at position 100 of 150, the last 50
    // bytes are copied.
    std::shared_ptr<ByteStore> content =
        stream.Position() == 0 ? stream.Share() : CopyToMemory(*stream.Share(), stream.Position());
    // Checked before the session takes it, so a throw leaves the content held until now in place.
    CheckContent(*content);
    session_.TakeContent(std::move(content));
    stream.Seek(0, SeekOrigin::End);
}

void TBitmap::SaveToFile(const std::string& fileName, const SaveOptions& options) const {
    session_.Save(fileName, options);
}

} // namespace kestrane::platform
