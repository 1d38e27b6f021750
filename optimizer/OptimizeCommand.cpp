#include "optimizer/OptimizeCommand.h"

#include "optimizer/BevelShades.h"
#include "optimizer/BitmapLayout.h"
#include "optimizer/Palette.h"
#include "optimizer/RowRemap.h"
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
#include <string>
#include <thread>
#include <vector>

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

// The file image's reason for refusal, with why in the file's own terms, or its layout.
struct Examined {
    const char* refusal = nullptr;
    std::string reason;
    Layout layout{};
};

// What ImageMagick, which many use to make palette pictures, needs to write one this command
// takes: its default is a 124-byte header and RLE8 rows.
constexpr const char* PlainBmpWayOut =
    "write it as an uncompressed 8-bit BMP with the 40-byte header, e.g. convert in.png -type "
    "Palette -compress none BMP3:out.bmp";

const char* CompressionName(std::uint32_t compression) {
    switch (compression) {
    case 1:
        return "RLE8";
    case 2:
        return "RLE4";
    case 3:
        return "BITFIELDS";
    case 4:
        return "JPEG";
    case 5:
        return "PNG";
    default:
        return "unknown";
    }
}

// The refusals that the headers alone decide, in the order the command tests them.
Examined ExamineHeaders(const BitmapFileHeader& fileHeader, const BitmapInfoHeader& infoHeader) {
    if (infoHeader.biSize != InfoHeaderSize)
        return {messages::HeaderNotSupported,
                "the info header is " + std::to_string(infoHeader.biSize) +
                    " bytes, and only the 40-byte one is taken; " + PlainBmpWayOut};
    if (infoHeader.biBitCount != 8)
        return {messages::NotA256ColorBitmap,
                std::to_string(infoHeader.biBitCount) +
                    " bits per pixel, and only 8-bit pictures have a colour table to pack; " +
                    PlainBmpWayOut};
    if (infoHeader.biCompression != BI_RGB)
        return {messages::Compressed,
                std::string("compression ") + CompressionName(infoHeader.biCompression) + " (" +
                    std::to_string(infoHeader.biCompression) +
                    "), and only uncompressed rows are taken; " + PlainBmpWayOut};
    if (infoHeader.biWidth < 1 || infoHeader.biHeight == 0 || infoHeader.biHeight == INT32_MIN)
        return {messages::DimensionsNotSupported,
                "width " + std::to_string(infoHeader.biWidth) + ", height " +
                    std::to_string(infoHeader.biHeight) +
                    "; the width must be at least 1 and the height not 0"};
    if (infoHeader.biClrUsed > 256)
        return {messages::ColorTableInvalid, "the header announces " +
                                                 std::to_string(infoHeader.biClrUsed) +
                                                 " colour-table entries, and 256 is the most"};
    const std::int64_t tableEnd =
        ColorTableOffset + ColorTableEntrySize * std::int64_t{ColorTableSize(infoHeader)};
    // Rows further on than the table leave a gap, carried untouched; rows inside it are not rows.
    if (fileHeader.bfOffBits < tableEnd)
        return {messages::PixelOffsetInvalid,
                "the rows are said to begin at byte " + std::to_string(fileHeader.bfOffBits) +
                    ", inside the colour table, which ends at byte " + std::to_string(tableEnd)};
    return {};
}

Examined Examine(std::int64_t streamSize, const BitmapFileHeader& fileHeader,
                 const BitmapInfoHeader& infoHeader) {
    if (Examined refused = ExamineHeaders(fileHeader, infoHeader); refused.refusal != nullptr)
        return refused;
    Layout layout{};
    layout.width = infoHeader.biWidth;
    layout.height = infoHeader.biHeight < 0 ? -std::int64_t{infoHeader.biHeight}
                                            : std::int64_t{infoHeader.biHeight};
    layout.rowSize = RowSize(infoHeader.biWidth);
    layout.numColors = ColorTableSize(infoHeader);
    layout.rowsOffset = fileHeader.bfOffBits;
    // Both factors are below 2^31, so the product cannot wrap.
    if (streamSize < layout.rowsOffset ||
        streamSize - layout.rowsOffset < layout.height * layout.rowSize)
        return {messages::Truncated,
                "the file is " + std::to_string(streamSize) + " bytes, and its headers announce " +
                    std::to_string(layout.rowsOffset + layout.height * layout.rowSize)};
    return {nullptr, {}, layout};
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

// Rows are remapped this much at a time, as the store lends them (in blocks, for a file).
constexpr std::int64_t RemapStretchSize = std::int64_t{8} << 20;
// A picture of at least this many bytes of rows is looked at and remapped with helper threads, up
// to this many of them, each reading, remapping and writing blocks of its own. Each holds a block
// of memory and one of the new file mapped: more of them would cost more memory than the 16 MiB
// a save may take, for a little more speed.
constexpr std::int64_t ParallelRemapFrom = std::int64_t{8} << 20;
constexpr unsigned MostRemapHelpers = 3;

// Helpers from the batch's spare processors, or, for a front end that saves one file at a time,
// from the machine's.
unsigned TakeHelpers(const RunSettings& settings) {
    if (settings.spareCores != nullptr)
        return settings.spareCores->Take(MostRemapHelpers);
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(MostRemapHelpers, cores > 1 ? cores - 1 : 0u);
}

// Adds the pixels of `bytes`, which begin `at` bytes after the first row's start, to `used`; the
// rows' padding is left out.
void FindUsedColorsOfStretch(const Layout& layout, std::int64_t at,
                             std::span<const std::uint8_t> bytes, UsedColors& used) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::int64_t inRow = (at + static_cast<std::int64_t>(i)) % layout.rowSize;
        const std::size_t rowLeft =
            std::min(bytes.size() - i, static_cast<std::size_t>(layout.rowSize - inRow));
        if (inRow < layout.width)
            FindUsedColors(
                bytes.subspan(i, std::min(static_cast<std::size_t>(layout.width - inRow), rowLeft)),
                used);
        i += rowLeft;
    }
}

// The used entries of all the rows, found by `threads` threads at once, each with a set of its
// own, which are joined at the end: the set is the same whichever thread saw which pixel.
void FindUsedColorsInParallel(TMemoryStream& stream, const Layout& layout, unsigned threads,
                              UsedColors& used) {
    // Each on a cache line of its own, so that no thread's finds hold up another's.
    struct alignas(64) OwnSet {
        UsedColors used;
    };
    std::vector<OwnSet> sets(threads);
    stream.Seek(layout.rowsOffset, SeekOrigin::Beginning);
    stream.ViewInParallel(
        layout.height * layout.rowSize, threads,
        [&](unsigned thread, std::int64_t at, std::span<const std::uint8_t> bytes) {
            FindUsedColorsOfStretch(layout, at - layout.rowsOffset, bytes, sets[thread].used);
        });
    for (const OwnSet& set : sets)
        for (int index = 0; index < 256; ++index)
            if (set.used.Contains(static_cast<std::uint8_t>(index)))
                used.Add(static_cast<std::uint8_t>(index));
}

// How many pixel bytes a check looks at between counts of the entries in use.
constexpr std::int64_t TooManyLookInterval = std::int64_t{1} << 16;

// Only indices below the table's size name an entry; pixels holding others go to entry 0 and
// keep nothing in the table.
int UsedEntries(const UsedColors& used, std::int64_t tableEntries) {
    int count = 0;
    for (int index = 0; index < tableEntries && index < 256; ++index)
        count += used.Contains(static_cast<std::uint8_t>(index)) ? 1 : 0;
    return count;
}

int LastUsedEntry(const UsedColors& used, std::int64_t tableEntries) {
    for (int index = static_cast<int>(std::min<std::int64_t>(tableEntries, 256)) - 1; index >= 0;
         --index)
        if (used.Contains(static_cast<std::uint8_t>(index)))
            return index;
    return -1;
}

bool AnyBeyondTable(const UsedColors& used, std::int64_t tableEntries) {
    for (std::int64_t index = tableEntries; index < 256; ++index)
        if (used.Contains(static_cast<std::uint8_t>(index)))
            return true;
    return false;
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

    // A large picture's rows are looked at and remapped on the processors that the other files
    // leave free; a check, which may stop early, looks at them in order.
    const std::int64_t rowsSize = layout.height * layout.rowSize;
    const unsigned helpers = rowsSize >= ParallelRemapFrom ? TakeHelpers(settings) : 0;
    const ScopeExit giveBack([&] {
        if (settings.spareCores != nullptr && helpers > 0)
            settings.spareCores->Give(helpers);
    });

    if (helpers > 0 && !settings.checkOnly) {
        FindUsedColorsInParallel(stream, layout, helpers + 1, buffers->UsedColors);
    } else {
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
                tooMany = UsedEntries(buffers->UsedColors, layout.numColors) > MaxUsedColors;
            }
        });
        if (tooMany)
            return messages::TooManyColors;
    }

    const int usedColors =
        CompactPalette(buffers->UsedColors, oldPalette, newPalette, buffers->IndexMap);
    CommandFindings findings;
    findings.tableEntries = layout.numColors;
    findings.usedColors = usedColors;
    findings.lastUsedBefore = LastUsedEntry(buffers->UsedColors, layout.numColors);
    const bool beyondTable = AnyBeyondTable(buffers->UsedColors, layout.numColors);
    if (settings.findings)
        *settings.findings = findings;
    if (usedColors > MaxUsedColors)
        return messages::TooManyColors;

    const bool shaded =
        host.bevelsChecked && host.bevelsChecked() && AddBevelShades(newPalette, usedColors);
    // The pixels keep their indices just when the used entries are already the first ones.
    findings.entriesAfter = shaded ? 3 * usedColors : usedColors;
    findings.bytesChanged = findings.lastUsedBefore != usedColors - 1 || beyondTable ||
                            !std::equal(oldPalette.begin(), oldPalette.end(), newPalette.begin());
    if (settings.findings)
        *settings.findings = findings;
    if (settings.checkOnly)
        return nullptr;

    stream.Seek(0, SeekOrigin::Beginning);
    stream.Write(fileHeaderBytes.data(), FileHeaderSize);
    stream.Write(infoHeaderBytes.data(), InfoHeaderSize);
    stream.Write(newPalette.data(), tableBytes);

    // Every row is remapped where it lies, its padding bytes as they were: a large picture's by
    // the threads at once, each with a remapper of its own; else a stretch of rows at a time.
    std::int64_t pixelsBeyondTable = 0;
    stream.Seek(layout.rowsOffset, SeekOrigin::Beginning);
    if (helpers > 0) {
        std::vector<std::unique_ptr<RowRemapper>> remappers;
        for (unsigned thread = 0; thread <= helpers; ++thread)
            remappers.push_back(
                std::make_unique<RowRemapper>(RowShape{layout.width, layout.rowSize},
                                              buffers->IndexMap, beyondTable, layout.numColors, 0));
        stream.ChangeInParallel(
            rowsSize, helpers + 1,
            [&](unsigned thread, std::int64_t at, std::span<std::uint8_t> part) {
                return remappers[thread]->Remap(at - layout.rowsOffset, part);
            });
        for (const auto& remapper : remappers)
            pixelsBeyondTable += remapper->PixelsBeyondTable();
    } else {
        RowRemapper remapper({layout.width, layout.rowSize}, buffers->IndexMap, beyondTable,
                             layout.numColors, 0);
        for (std::int64_t at = 0; at < rowsSize;) {
            std::int64_t partAt = at;
            const std::int64_t lent = stream.Change(
                std::min(RemapStretchSize, rowsSize - at), [&](std::span<std::uint8_t> part) {
                    const bool changed = remapper.Remap(partAt, part);
                    partAt += static_cast<std::int64_t>(part.size());
                    return changed;
                });
            if (lent <= 0)
                break;
            at += lent;
        }
        pixelsBeyondTable = remapper.PixelsBeyondTable();
    }
    findings.pixelsBeyondTable = pixelsBeyondTable;
    if (settings.findings)
        *settings.findings = findings;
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

std::optional<HeaderRefusal> RefusalOfHeaders(std::span<const std::uint8_t> head) {
    if (head.size() < 2 || head[0] != 'B' || head[1] != 'M')
        return HeaderRefusal{"Bitmap image is not valid.",
                             "the file does not begin with \"BM\": it is no BMP file"};
    if (head.size() < static_cast<std::size_t>(ColorTableOffset)) {
        // Enough for the image object's own test of the header's size.
        if (head.size() >= 18) {
            const std::uint32_t size = std::uint32_t{head[14]} | std::uint32_t{head[15]} << 8 |
                                       std::uint32_t{head[16]} << 16 |
                                       std::uint32_t{head[17]} << 24;
            if (size != 12 && size != InfoHeaderSize)
                return HeaderRefusal{"Bitmap image is not valid.",
                                     "the info header is " + std::to_string(size) +
                                         " bytes, and only the 40-byte one is taken; " +
                                         PlainBmpWayOut};
        }
        return std::nullopt;
    }
    FileHeaderBytes fileHeaderBytes{};
    InfoHeaderBytes infoHeaderBytes{};
    std::copy_n(head.begin(), FileHeaderSize, fileHeaderBytes.begin());
    std::copy_n(head.begin() + FileHeaderSize, InfoHeaderSize, infoHeaderBytes.begin());
    const BitmapInfoHeader infoHeader = BitmapInfoHeader::Decode(infoHeaderBytes);
    // The image object takes only these two sizes; anything else is no bitmap to it.
    if (infoHeader.biSize != 12 && infoHeader.biSize != InfoHeaderSize)
        return HeaderRefusal{"Bitmap image is not valid.",
                             "the info header is " + std::to_string(infoHeader.biSize) +
                                 " bytes, and only the 40-byte one is taken; " + PlainBmpWayOut};
    Examined examined = ExamineHeaders(BitmapFileHeader::Decode(fileHeaderBytes), infoHeader);
    if (examined.refusal == nullptr)
        return std::nullopt;
    return HeaderRefusal{examined.refusal, std::move(examined.reason)};
}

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

    const std::string& savedName = settings.outputName.empty() ? fileName : settings.outputName;
    const platform::LoadIntent intent =
        settings.checkOnly ? platform::LoadIntent::LookAt : platform::LoadIntent::Save;
    bitmap->LoadFromFile(fileName, intent, settings.directory, settings.fileOpened);
    // Bytes for another file go to that file's new version as they are changed: the file read
    // is never written, and its directory may not even take a file beside it.
    bitmap->SaveToStream(*stream, savedName);
    stream->Seek(0, SeekOrigin::Beginning);

    const auto refuse = [&](const char* message, std::string reason = {}) {
        if (settings.findings)
            settings.findings->reason = std::move(reason);
        host.dialog.MessageDlg(message, TMsgDlgType::mtError);
    };

    if (stream->Size() < ColorTableOffset)
        return refuse(messages::Truncated, "the file is " + std::to_string(stream->Size()) +
                                               " bytes, shorter than the 54 of its headers");
    FileHeaderBytes fileHeaderBytes{};
    InfoHeaderBytes infoHeaderBytes{};
    stream->Read(fileHeaderBytes.data(), FileHeaderSize);
    stream->Read(infoHeaderBytes.data(), InfoHeaderSize);
    const Examined examined = Examine(stream->Size(), BitmapFileHeader::Decode(fileHeaderBytes),
                                      BitmapInfoHeader::Decode(infoHeaderBytes));
    if (examined.refusal != nullptr)
        return refuse(examined.refusal, examined.reason);

    if (const char* refusal = RewriteFileImage(*stream, fileHeaderBytes, infoHeaderBytes,
                                               examined.layout, host, settings))
        return refuse(refusal, "more than " + std::to_string(MaxUsedColors) +
                                   " colour-table entries are in use, and at most that many "
                                   "are kept; reduce the picture to " +
                                   std::to_string(MaxUsedColors) +
                                   " colours or fewer, e.g. convert in.bmp -colors " +
                                   std::to_string(MaxUsedColors) + " -compress none BMP3:out.bmp");
    if (settings.checkOnly)
        return;

    platform::SaveOptions options;
    options.keepTimes = settings.keepTimes;
    options.keepPermissions = true;
    platform::NotKept notKept;
    options.notKept = &notKept;
    stream->Seek(0, SeekOrigin::Beginning);
    bitmap->LoadFromStream(*stream);
    bitmap->SaveToFile(savedName, options);
    if (settings.findings != nullptr)
        settings.findings->notKept = NotKeptLine(savedName, notKept);

    host.screen.SetCursor(TCursor::crDefault);
    host.dialog.MessageDlg(messages::Completed, TMsgDlgType::mtInformation);
}

} // namespace kestrane::optimizer
