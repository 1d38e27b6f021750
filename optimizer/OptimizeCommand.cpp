#include "optimizer/OptimizeCommand.h"

#include "optimizer/BevelShades.h"
#include "optimizer/BitmapLayout.h"
#include "optimizer/Palette.h"
#include "platform/Bitmap.h"
#include "platform/ByteStore.h"
#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"

#include <algorithm>
#include <array>
#include <cstring>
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

// A row wider than this is found and remapped a piece at a time, so that the store lends no more
// than this much of the picture at once. Rows of the common sizes are one piece.
constexpr std::int64_t RowPieceSize = std::int64_t{1} << 20;

// The command's working buffers, obtained together and released together. The rows are worked
// on where the stream keeps them, so no row is copied into a buffer of the command's.
struct WorkingBuffers {
    std::array<RGBQUAD, 256> OldPalette{}; // the colour table as read
    std::array<RGBQUAD, 256> NewPalette{}; // the colour table to be written
    optimizer::UsedColors UsedColors{};
    optimizer::IndexMap IndexMap{};
};

std::unique_ptr<WorkingBuffers> ObtainBuffers() {
    try {
        return std::make_unique<WorkingBuffers>();
    } catch (const std::bad_alloc&) {
        throw platform::EOutOfMemory();
    }
}

// Calls `visit(piece, pixels)` for each piece of each row in turn, with the stream at the
// piece's start: `piece` its bytes, `pixels` how many of them are pixels rather than padding.
template <typename Visit>
void ForEachRowPiece(TMemoryStream& stream, const Layout& layout, Visit visit) {
    stream.Seek(layout.rowsOffset, SeekOrigin::Beginning);
    for (std::int64_t row = 0; row < layout.height; ++row) {
        for (std::int64_t at = 0; at < layout.rowSize; at += RowPieceSize) {
            const std::int64_t piece = std::min(RowPieceSize, layout.rowSize - at);
            const std::int64_t pixels = std::clamp<std::int64_t>(layout.width - at, 0, piece);
            visit(piece, static_cast<std::size_t>(pixels));
        }
    }
}

// Of a run of `pixels` pixels followed by padding, lent in parts (TMemoryStream::View): the
// pixels of the next part of `size` bytes.
class PixelsOfParts {
public:
    explicit PixelsOfParts(std::size_t pixels) : left_(pixels) {}
    std::size_t Next(std::size_t size) {
        const std::size_t pixels = std::min(size, left_);
        left_ -= pixels;
        return pixels;
    }

private:
    std::size_t left_;
};

// How many pixel bytes a check looks at between counts of the entries in use.
constexpr std::int64_t TooManyLookInterval = std::int64_t{1} << 16;

int UsedEntries(const UsedColors& used) {
    int count = 0;
    for (int index = 0; index < 256; ++index)
        count += used.Contains(static_cast<std::uint8_t>(index)) ? 1 : 0;
    return count;
}

int LastUsedEntry(const UsedColors& used) {
    for (int index = 255; index >= 0; --index)
        if (used.Contains(static_cast<std::uint8_t>(index)))
            return index;
    return -1;
}

// Rewrites the colour table and the pixel indices in the stream, in place. With a check it only
// finds out whether they would change. Returns the refusal when there are more used entries than
// the table may keep; the stream is then unchanged.
const char* RewriteFileImage(TMemoryStream& stream, const FileHeaderBytes& fileHeaderBytes,
                             const InfoHeaderBytes& infoHeaderBytes, const Layout& layout,
                             CommandHost& host, const RunSettings& settings) {
    const std::unique_ptr<WorkingBuffers> buffers = ObtainBuffers();
    const auto tableEntries = static_cast<std::size_t>(layout.numColors);
    const std::span oldPalette(buffers->OldPalette.data(), tableEntries);
    const std::span newPalette(buffers->NewPalette.data(), tableEntries);
    const std::int64_t tableBytes = ColorTableEntrySize * layout.numColors;

    stream.Read(oldPalette.data(), tableBytes);

    // A check has its answer once too many entries are in use, and reads no further.
    bool tooMany = false;
    std::int64_t seenSinceLook = 0;
    ForEachRowPiece(stream, layout, [&](std::int64_t piece, std::size_t pixels) {
        if (tooMany) {
            stream.Seek(piece, SeekOrigin::Current);
            return;
        }
        PixelsOfParts row(pixels);
        stream.View(piece, [&](std::span<const std::uint8_t> part) {
            FindUsedColors(part.first(row.Next(part.size())), buffers->UsedColors);
        });
        seenSinceLook += piece;
        if (settings.checkOnly && seenSinceLook >= TooManyLookInterval) {
            seenSinceLook = 0;
            tooMany = UsedEntries(buffers->UsedColors) > MaxUsedColors;
        }
    });
    if (tooMany)
        return messages::TooManyColors;

    const int usedColors =
        CompactPalette(buffers->UsedColors, oldPalette, newPalette, buffers->IndexMap);
    CommandFindings findings;
    findings.tableEntries = layout.numColors;
    findings.usedColors = usedColors;
    findings.lastUsedBefore = LastUsedEntry(buffers->UsedColors);
    if (settings.findings)
        *settings.findings = findings;
    if (usedColors > MaxUsedColors)
        return messages::TooManyColors;

    const bool shaded =
        host.bevelsChecked && host.bevelsChecked() && AddBevelShades(newPalette, usedColors);
    // The pixels keep their indices just when the used entries are already the first ones.
    findings.entriesAfter = shaded ? 3 * usedColors : usedColors;
    findings.bytesChanged = findings.lastUsedBefore != usedColors - 1 ||
                            !std::equal(oldPalette.begin(), oldPalette.end(), newPalette.begin());
    if (settings.findings)
        *settings.findings = findings;
    if (settings.checkOnly)
        return nullptr;

    stream.Seek(0, SeekOrigin::Beginning);
    stream.Write(fileHeaderBytes.data(), FileHeaderSize);
    stream.Write(infoHeaderBytes.data(), InfoHeaderSize);
    stream.Write(newPalette.data(), tableBytes);

    // Every row is remapped where it lies, its padding bytes as they were.
    ForEachRowPiece(stream, layout, [&](std::int64_t piece, std::size_t pixels) {
        PixelsOfParts row(pixels);
        stream.Change(piece, [&](std::span<std::uint8_t> part) {
            return RemapRow(part.first(row.Next(part.size())), buffers->IndexMap);
        });
    });
    return nullptr;
}

// What a complete save could not give the file, as cp says it.
std::string NotKeptLine(const std::string& name, const platform::NotKept& notKept) {
    std::string line;
    const auto add = [&](int error, const std::string& what) {
        if (error != 0)
            line += (line.empty() ? "" : " ") + what + name + ": " + std::strerror(error) + ".";
    };
    add(notKept.permissions, "Cannot give the permission bits to ");
    add(notKept.times, "Cannot keep the times of ");
    return line;
}

} // namespace

void OptimizeBitmapFile(const std::string& fileName, CommandHost& host,
                        const RunSettings& settings) {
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
    bitmap = std::make_unique<TBitmap>(host.fileSystem);
    stream = std::make_unique<TMemoryStream>();

    bitmap->LoadFromFile(fileName, settings.checkOnly);
    bitmap->SaveToStream(*stream);
    if (!settings.outputName.empty() && !settings.checkOnly) {
        // The file read is never written, and its directory may not even take a file beside
        // it: the changes are made in memory.
        auto copy = std::make_unique<TMemoryStream>();
        copy->Adopt(platform::CopyToMemory(*stream->Share()));
        stream = std::move(copy);
    }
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

    if (const char* refusal = RewriteFileImage(*stream, fileHeaderBytes, infoHeaderBytes,
                                               examined.layout, host, settings))
        return refuse(refusal);
    if (settings.checkOnly)
        return;

    platform::SaveOptions options;
    options.keepTimes = settings.keepTimes;
    options.keepPermissions = true;
    platform::NotKept notKept;
    options.notKept = &notKept;
    stream->Seek(0, SeekOrigin::Beginning);
    bitmap->LoadFromStream(*stream);
    const std::string& savedName = settings.outputName.empty() ? fileName : settings.outputName;
    bitmap->SaveToFile(savedName, options);
    if (settings.findings != nullptr)
        settings.findings->notKept = NotKeptLine(savedName, notKept);

    host.screen.SetCursor(TCursor::crDefault);
    host.dialog.MessageDlg(messages::Completed, TMsgDlgType::mtInformation);
}

} // namespace kestrane::optimizer
