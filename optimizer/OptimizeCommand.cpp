#include "optimizer/OptimizeCommand.h"

#include "optimizer/BevelShades.h"
#include "optimizer/BitmapLayout.h"
#include "optimizer/Palette.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace kestrane::optimizer {

namespace {

using platform::SeekOrigin;
using platform::TBitmap;
using platform::TCursor;
using platform::TMemoryStream;
using platform::TMsgDlgType;

template <typename Release> class ScopeExit {
public:
    explicit ScopeExit(Release release) : release_(std::move(release)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { release_(); }

private:
    Release release_;
};

// Where the parts of the file image lie, worked out once from the headers and checked against
// the length of the stream, so that every read and write below stays inside it.
struct Layout {
    std::int64_t width;      // pixels per row
    std::int64_t height;     // rows, whichever way up they are stored
    std::int64_t rowSize;    // RowSize: bytes per stored row
    std::int64_t numColors;  // NumColors: entries of the colour table
    std::int64_t rowsOffset; // where the first stored row begins
};

// The file image's reason for refusal, or its layout.
struct Examined {
    const char* refusal = nullptr;
    Layout layout{};
};

Examined Examine(std::int64_t streamSize, const BitmapFileHeader& fileHeader,
                 const BitmapInfoHeader& infoHeader) {
    if (infoHeader.biSize != InfoHeaderSize)
        return {messages::HeaderNotSupported};
    if (infoHeader.biBitCount != 8)
        return {messages::NotA256ColorBitmap};
    if (infoHeader.biCompression != BI_RGB)
        return {messages::Compressed};
    if (infoHeader.biWidth < 1 || infoHeader.biHeight == 0 || infoHeader.biHeight == INT32_MIN)
        return {messages::DimensionsNotSupported};
    if (infoHeader.biClrUsed > 256)
        return {messages::ColorTableInvalid};

    Layout layout{};
    layout.width = infoHeader.biWidth;
    layout.height = infoHeader.biHeight < 0 ? -std::int64_t{infoHeader.biHeight}
                                            : std::int64_t{infoHeader.biHeight};
    layout.rowSize = RowSize(infoHeader.biWidth);
    layout.numColors = ColorTableSize(infoHeader);
    const std::int64_t tableEnd = ColorTableOffset + ColorTableEntrySize * layout.numColors;
    // Rows further on than the table leave a gap, carried untouched; rows inside it are not rows.
    if (fileHeader.bfOffBits < tableEnd)
        return {messages::PixelOffsetInvalid};
    layout.rowsOffset = fileHeader.bfOffBits;
    // Both factors are below 2^31, so the product cannot wrap.
    if (streamSize < layout.rowsOffset ||
        streamSize - layout.rowsOffset < layout.height * layout.rowSize)
        return {messages::Truncated};
    return {nullptr, layout};
}

// The command's five working buffers, obtained together and released together.
struct WorkingBuffers {
    explicit WorkingBuffers(std::int64_t rowSize)
        : RowBuffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(rowSize)]) {
        if (!RowBuffer)
            throw platform::EOutOfMemory();
    }

    std::unique_ptr<std::uint8_t[]> RowBuffer; // one stored row, padding included
    std::array<RGBQUAD, 256> OldPalette{};     // the colour table as read
    std::array<RGBQUAD, 256> NewPalette{};     // the colour table to be written
    optimizer::ColorCounts ColorCounts{};
    optimizer::IndexMap IndexMap{};
};

std::unique_ptr<WorkingBuffers> ObtainBuffers(std::int64_t rowSize) {
    try {
        return std::make_unique<WorkingBuffers>(rowSize);
    } catch (const std::bad_alloc&) {
        throw platform::EOutOfMemory();
    }
}

// Rewrites the colour table and the pixel indices in the stream, in place. Returns the refusal
// when there are more used entries than the table may keep; the stream is then unchanged.
const char* RewriteFileImage(TMemoryStream& stream, const FileHeaderBytes& fileHeaderBytes,
                             const InfoHeaderBytes& infoHeaderBytes, const Layout& layout,
                             CommandHost& host) {
    const std::unique_ptr<WorkingBuffers> buffers = ObtainBuffers(layout.rowSize);
    const auto tableEntries = static_cast<std::size_t>(layout.numColors);
    const std::span oldPalette(buffers->OldPalette.data(), tableEntries);
    const std::span newPalette(buffers->NewPalette.data(), tableEntries);
    const std::int64_t tableBytes = ColorTableEntrySize * layout.numColors;
    const std::span pixels(buffers->RowBuffer.get(), static_cast<std::size_t>(layout.width));

    stream.Read(oldPalette.data(), tableBytes);

    stream.Seek(layout.rowsOffset, SeekOrigin::Beginning);
    for (std::int64_t row = 0; row < layout.height; ++row) {
        stream.Read(buffers->RowBuffer.get(), layout.rowSize);
        CountColors(pixels, buffers->ColorCounts);
    }

    const int usedColors =
        CompactPalette(buffers->ColorCounts, oldPalette, newPalette, buffers->IndexMap);
    if (usedColors > MaxUsedColors)
        return messages::TooManyColors;

    if (host.bevelsChecked && host.bevelsChecked())
        AddBevelShades(newPalette, usedColors);

    stream.Seek(0, SeekOrigin::Beginning);
    stream.Write(fileHeaderBytes.data(), FileHeaderSize);
    stream.Write(infoHeaderBytes.data(), InfoHeaderSize);
    stream.Write(newPalette.data(), tableBytes);

    // Every row goes back where it was read from, its padding bytes as they were.
    stream.Seek(layout.rowsOffset, SeekOrigin::Beginning);
    for (std::int64_t row = 0; row < layout.height; ++row) {
        stream.Read(buffers->RowBuffer.get(), layout.rowSize);
        RemapRow(pixels, buffers->IndexMap);
        stream.Seek(-layout.rowSize, SeekOrigin::Current);
        stream.Write(buffers->RowBuffer.get(), layout.rowSize);
    }
    return nullptr;
}

} // namespace

void OptimizeBitmapFile(const std::string& fileName, CommandHost& host) {
    if (fileName.empty())
        return;

    host.screen.SetCursor(TCursor::crHourGlass);
    std::unique_ptr<TBitmap> bitmap;
    std::unique_ptr<TMemoryStream> stream;
    // On every way out the busy cursor ends before the file image is let go of, which for a large
    // picture takes a moment of its own.
    const ScopeExit release([&] {
        host.screen.SetCursor(TCursor::crDefault);
        bitmap.reset();
        stream.reset();
    });
    bitmap = std::make_unique<TBitmap>();
    stream = std::make_unique<TMemoryStream>();

    bitmap->LoadFromFile(fileName);
    bitmap->SaveToStream(*stream);
    stream->Seek(0, SeekOrigin::Beginning);

    const auto refuse = [&](const char* message) {
        host.dialog.MessageDlg(message, TMsgDlgType::mtError);
    };

    if (stream->Size() < ColorTableOffset)
        return refuse(messages::Truncated);
    FileHeaderBytes fileHeaderBytes{};
    InfoHeaderBytes infoHeaderBytes{};
    stream->Read(fileHeaderBytes.data(), FileHeaderSize);
    stream->Read(infoHeaderBytes.data(), InfoHeaderSize);
    const Examined examined = Examine(stream->Size(), BitmapFileHeader::Decode(fileHeaderBytes),
                                      BitmapInfoHeader::Decode(infoHeaderBytes));
    if (examined.refusal != nullptr)
        return refuse(examined.refusal);

    if (const char* refusal =
            RewriteFileImage(*stream, fileHeaderBytes, infoHeaderBytes, examined.layout, host))
        return refuse(refusal);

    stream->Seek(0, SeekOrigin::Beginning);
    bitmap->LoadFromStream(*stream);
    bitmap->SaveToFile(fileName);

    host.screen.SetCursor(TCursor::crDefault);
    host.dialog.MessageDlg(messages::Completed, TMsgDlgType::mtInformation);
}

} // namespace kestrane::optimizer
