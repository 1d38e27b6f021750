/*
 * Runs the whole command on real files in a temporary directory and compares the result byte for
 * byte with a picture built independently. A recording host stands in for screen and dialogs, so
 * the order of cursor changes and message boxes is checked along with the bytes. Three outcomes
 * are told apart: a completed rewrite, a refusal shown in an error box, and a platform exception
 * that passes through to the caller. The last test compares the explanation given for a refusal
 * with the verdict reached from the first 54 bytes alone.
 */
#include "optimizer/OptimizeCommand.h"

#include "optimizer/BevelShades.h"
#include "platform/Exceptions.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <map>

namespace kestrane::optimizer {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::RecordingHost;
using testing::TempDir;
using Events = std::vector<std::string>;

// The arrow comes before the box, so the cursor is already back to normal when the message
// appears.
const Events CompletedEvents{"hourglass", "arrow", "Information box \"Optimaztion complete.\""};

// The error box is the third event, and the refusal test at the end of the file fetches it by that
// position.
Events RefusedEvents(const std::string& message) {
    // The box shows the arrow; the hourglass comes back until the clean-up ends it.
    return {"hourglass", "arrow", "Error box \"" + message + "\"", "hourglass", "arrow"};
}

// The same picture with its used entries packed: `used` lists the old indices in use, ascending.
std::vector<RGBQUAD> PackedTable(const std::vector<RGBQUAD>& table, const std::vector<int>& used) {
    // The result keeps the old table's size, so the rows need not move, and entries behind the
    // used ones stay zero, which is black. For {3, 7, 250} the old entry 7 lands at 1 and
    // everything from 3 on is cleared.
    std::vector<RGBQUAD> packed(table.size(), RGBQUAD{});
    for (std::size_t j = 0; j < used.size(); ++j)
        packed[j] = table[static_cast<std::size_t>(used[j])];
    return packed;
}

// Directory and host are new for each test but shared by all runs inside one. Events and
// bevelReads add up across those runs, so a test that loops clears them before each run whose
// record it compares.
class OptimizeCommand : public ::testing::Test {
protected:
    // Runs the command on a file holding `bytes` and returns what the file holds afterwards.
    Bytes Optimize(const Bytes& bytes, bool bevels = false) {
        const std::string path = dir.Write("picture.bmp", bytes);
        host.bevels = bevels;
        host.Run(path);
        return ReadFileBytes(path);
    }

    TempDir dir;
    RecordingHost host;
};

TEST_F(OptimizeCommand, PacksUsedEntriesAndRemapsPixelsLeavingEverythingElseAsItWas) {
    // Pixels use 7, 3 and 250 of a 256-entry table; rows are padded with bytes that name an unused
    // entry, and the file carries bytes after the last row.
    const std::vector<RGBQUAD> table = BitmapBuilder::DistinctTable(256);
    const int pattern[] = {7, 3, 250, 3, 7};
    // New indices follow the ascending order of the old ones, not the order in which pixels first
    // appear: 7 is met first but becomes 1, because 3 lies below it.
    const std::map<int, int> newIndex{{3, 0}, {7, 1}, {250, 2}};
    BitmapBuilder picture(5, 3);
    // Width 5 leaves three padding bytes a row. Were their 99 counted as a pixel, it would take
    // new index 2 and push 250 to 3; were it remapped, the padding itself would differ.
    picture.Table(table).ClrUsed(0).Padding(99).Trailing({1, 2, 3, 4, 5});
    picture.Pixels([&](std::int64_t x, std::int64_t row) {
        return static_cast<std::uint8_t>(pattern[(x + row) % 5]);
    });
    const Bytes before = picture.Build();

    BitmapBuilder expected = picture;
    // A picture given a 16-entry table and no ClrUsed call carries 16 in its header, as the
    // small-table test reads back, so the 0 is stated again here to show that the command leaves
    // the field alone.
    expected.Table(PackedTable(table, {3, 7, 250})).ClrUsed(0);
    expected.Pixels([&](std::int64_t x, std::int64_t row) {
        return static_cast<std::uint8_t>(newIndex.at(pattern[(x + row) % 5]));
    });

    EXPECT_EQ(Optimize(before), expected.Build());
    EXPECT_EQ(host.events, CompletedEvents);
}

TEST_F(OptimizeCommand, KeepsASmallTableAndSendsIndicesBeyondItToZero) {
    // A 16-entry table; some pixels hold 20, which names no entry.
    const std::vector<RGBQUAD> table = BitmapBuilder::DistinctTable(16);
    BitmapBuilder picture(4, 2);
    // Both pixel values end at 0 for different reasons: 9 is the only used entry and so becomes
    // the first, while 20 has no entry to follow.
    picture.Table(table).Pixels(
        [](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(x == 0 ? 20 : 9); });
    BitmapBuilder expected = picture;
    expected.Table(PackedTable(table, {9})).Pixels([](std::int64_t, std::int64_t) {
        return std::uint8_t{0};
    });
    const Bytes after = Optimize(picture.Build());
    EXPECT_EQ(after, expected.Build());
    EXPECT_EQ(testing::Field32(after, 46), 16u) << "biClrUsed stays";
    EXPECT_EQ(testing::Field32(after, 10), 54u + 64u) << "the rows still begin at 118";
}

TEST_F(OptimizeCommand, WidthOneKeepsItsThreePaddingBytes) {
    BitmapBuilder picture(1, 4);
    // The padding value 0xC7 is 199, just below the indices in use. Counted by mistake, it would
    // become entry 0 and move 200 and 201 to 1 and 2.
    picture.Padding(0xC7).Pixels(
        [](std::int64_t, std::int64_t row) { return static_cast<std::uint8_t>(200 + row % 2); });
    BitmapBuilder expected = picture;
    expected.Table(PackedTable(BitmapBuilder::DistinctTable(256), {200, 201}))
        .ClrUsed(0)
        .Pixels([](std::int64_t, std::int64_t row) { return static_cast<std::uint8_t>(row % 2); });
    EXPECT_EQ(Optimize(picture.Build()), expected.Build());
}

TEST_F(OptimizeCommand, PassesWith236UsedEntriesAndRefuses237LeavingTheFileAlone) {
    for (const int used : {236, 237}) {
        // The width equals the number of used entries, since pixel x simply holds x. The used
        // entries are therefore packed from the start, and a passing run can change nothing but
        // the table's tail.
        BitmapBuilder picture(used, 1);
        picture.Pixels([](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(x); });
        const Bytes before = picture.Build();
        host.events.clear();
        const Bytes after = Optimize(before);
        if (used == 236) {
            // The identity list: each of the 236 entries keeps its place, so PackedTable copies
            // them and blackens the last 20.
            std::vector<int> all(236);
            for (int k = 0; k < 236; ++k)
                all[static_cast<std::size_t>(k)] = k;
            BitmapBuilder expected = picture;
            expected.Table(PackedTable(BitmapBuilder::DistinctTable(256), all)).ClrUsed(0);
            EXPECT_EQ(host.events, CompletedEvents);
            EXPECT_EQ(after, expected.Build()) << "entries 236 to 255 become black";
        } else {
            EXPECT_EQ(host.events, RefusedEvents(messages::TooManyColors));
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(OptimizeCommand, AddsBevelShadesOnlyWhenAskedAndWhenThereIsRoom) {
    // Tripling the used count must not exceed 236 or the table's size: 78 gives 234 and passes, 79
    // gives 237 and fails, and 34 of 100 gives 102 and fails. A failed fit still ends as a
    // completed run, only without shades.
    const struct {
        std::size_t tableEntries;
        int used;
        bool bevels;
        bool shaded;
    } cases[] = {{256, 78, true, true}, {256, 79, true, false}, {256, 78, false, false},
                 {100, 33, true, true}, {100, 34, true, false}, {3, 1, true, true}};
    for (const auto& c : cases) {
        const std::vector<RGBQUAD> table =
            BitmapBuilder::DistinctTable(static_cast<int>(c.tableEntries));
        // Every other entry from the end of the table backwards, so that compaction moves them.
        std::vector<int> usedIndices;
        // Counting j down makes the indices ascend, as PackedTable expects. For 78 of 256 they run
        // 101, 103 and so on to 255; for 33 of 100 they run 67 to 99. Pixel x holds the x-th of
        // them and so must come out as x.
        for (int j = c.used - 1; j >= 0; --j)
            usedIndices.push_back(static_cast<int>(c.tableEntries) - 1 -
                                  j * (c.tableEntries > 200 ? 2 : 1));
        BitmapBuilder picture(c.used, 2);
        picture.Table(table).Pixels([&](std::int64_t x, std::int64_t) {
            return static_cast<std::uint8_t>(usedIndices[static_cast<std::size_t>(x)]);
        });

        std::vector<RGBQUAD> expectedTable = PackedTable(table, usedIndices);
        if (c.shaded) {
            const auto used = static_cast<std::size_t>(c.used);
            // Shades are made from the packed colours, not from the old positions: with 78 used,
            // dark ones fill 78 to 155 and light ones 156 to 233, leaving 234 to 255 black.
            for (std::size_t k = 0; k < used; ++k) {
                expectedTable[used + k] = ShadeColor(expectedTable[k], DarkShadePercent);
                expectedTable[2 * used + k] = ShadeColor(expectedTable[k], LightShadePercent);
            }
        }
        BitmapBuilder expected = picture;
        expected.Table(expectedTable).Pixels([](std::int64_t x, std::int64_t) {
            return static_cast<std::uint8_t>(x);
        });

        host.events.clear();
        host.bevelReads = 0;
        EXPECT_EQ(Optimize(picture.Build(), c.bevels), expected.Build())
            << c.used << " used of " << c.tableEntries << (c.bevels ? " with bevels" : "");
        EXPECT_EQ(host.events, CompletedEvents);
        // The option is read exactly once per rewrite, also when it is off or when the shades turn
        // out not to fit.
        EXPECT_EQ(host.bevelReads, 1);
    }
}

TEST_F(OptimizeCommand, ASecondRunChangesNothing) {
    for (const bool bevels : {false, true}) {
        BitmapBuilder picture(13, 7);
        // The formula yields only indices 120 to 169, at most 50 of them, so the shades have room.
        // No pixel names a shade, so the second run must drop the first run's shades as unused and
        // write the same ones again.
        picture.Padding(0x5E).Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>((x * row * 31) % 50 + 120);
        });
        const Bytes once = Optimize(picture.Build(), bevels);
        EXPECT_EQ(Optimize(once, bevels), once) << (bevels ? "with bevels" : "without bevels");
    }
}

TEST_F(OptimizeCommand, DoesNothingAtAllWithoutAFileName) {
    // Not even the hourglass appears, so the name is checked before the cursor is touched.
    host.Run("");
    EXPECT_TRUE(host.events.empty());
}

// The picture comes from a function, so its bytes are made only when its case is reached. The
// message is the exact text expected in the error box, and `what` only labels a failure.
struct RefusalCase {
    const char* what;
    std::function<Bytes()> file;
    std::string message;
};

TEST_F(OptimizeCommand, RefusesWhatItCannotRewriteAndLeavesTheFileByteForByte) {
    const auto picture = [] {
        return BitmapBuilder(6, 3).Pixels(
            [](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(x * 40); });
    };
    // Offsets count from the start of the file: 10 is where the rows begin, 18 the width, 22 the
    // height. The inner function copies offset and value because it runs after this call has
    // returned.
    const auto edited = [&](std::size_t offset, std::uint32_t value) {
        return [=] {
            Bytes bytes = picture().Build();
            testing::SetField32(bytes, offset, value);
            return bytes;
        };
    };
    // The 4-bit RLE case shows that the bit count is judged before the compression. Height -2^31
    // is refused although other negative heights are taken; its magnitude does not fit a signed
    // 32-bit number. The table ends at byte 1078, so rows placed at 54 + 1023 begin one byte
    // inside it.
    const RefusalCase cases[] = {
        {"24 bits per pixel", [&] { return picture().BitCount(24).Build(); },
         messages::NotA256ColorBitmap},
        {"4 bits per pixel", [&] { return picture().BitCount(4).Build(); },
         messages::NotA256ColorBitmap},
        {"1 bit per pixel", [&] { return picture().BitCount(1).Build(); },
         messages::NotA256ColorBitmap},
        {"bit count 264", [&] { return picture().BitCount(264).Build(); },
         messages::NotA256ColorBitmap},
        {"4-bit RLE", [&] { return picture().BitCount(4).Compression(2).Build(); },
         messages::NotA256ColorBitmap},
        {"8-bit RLE", [&] { return picture().Compression(1).Build(); }, messages::Compressed},
        {"bit fields", [&] { return picture().Compression(3).Build(); }, messages::Compressed},
        {"empty file", [] { return Bytes{}; }, messages::Truncated},
        {"headers only in part",
         [&] {
             Bytes b = picture().Build();
             // One byte short of the 54 that the two headers take together.
             b.resize(53);
             return b;
         },
         messages::Truncated},
        {"12-byte header", [&] { return picture().InfoSize(12).Build(); },
         messages::HeaderNotSupported},
        {"width 0", edited(18, 0), messages::DimensionsNotSupported},
        {"negative width", edited(18, 0xFFFFFFFF), messages::DimensionsNotSupported},
        {"height 0", edited(22, 0), messages::DimensionsNotSupported},
        {"height -2^31", edited(22, 0x80000000), messages::DimensionsNotSupported},
        {"biClrUsed 257", [&] { return picture().ClrUsed(257).Build(); },
         messages::ColorTableInvalid},
        {"rows inside the table", edited(10, 54 + 1023), messages::PixelOffsetInvalid},
        {"last row cut short",
         [&] {
             Bytes b = picture().Build();
             b.pop_back();
             return b;
         },
         messages::Truncated},
        {"rows far beyond the end", edited(10, 0xFFFFFFF0), messages::Truncated},
        {"height beyond the end", edited(22, 0x7FFFFFFF), messages::Truncated},
        {"width beyond the end", edited(18, 0x7FFFFFFF), messages::Truncated},
        {"237 entries used",
         [] {
             return BitmapBuilder(237, 1)
                 .Pixels([](std::int64_t x, std::int64_t) {
                     // Pixels run from 255 down to 19: 237 different indices, one more than is
                     // allowed, and not packed from 0.
                     return static_cast<std::uint8_t>(255 - x);
                 })
                 .Build();
         },
         messages::TooManyColors},
    };
    for (const RefusalCase& c : cases) {
        const Bytes before = c.file();
        host.events.clear();
        host.bevelReads = 0;
        EXPECT_EQ(Optimize(before, true), before) << c.what;
        EXPECT_EQ(host.events, RefusedEvents(c.message)) << c.what;
        EXPECT_EQ(host.bevelReads, 0) << c.what << ": the bevel option is read only for a rewrite";
    }
}

TEST_F(OptimizeCommand, HandlesTopDownRowsAGapBeforeTheRowsAndVeryWideAndLargePictures) {
    // Takes the picture by value and the used indices in ascending order, since their position in
    // the list is taken as the new index.
    const auto check = [&](const char* what, BitmapBuilder picture, const std::vector<int>& used) {
        BitmapBuilder expected = picture;
        expected.Table(PackedTable(BitmapBuilder::DistinctTable(256), used)).ClrUsed(0);
        std::map<int, int> newIndex;
        for (std::size_t j = 0; j < used.size(); ++j)
            newIndex[used[j]] = static_cast<int>(j);
        const Bytes before = picture.Build();
        Bytes wanted = expected.Build();
        // The builder's pixel function is the old one; rewrite the pixels of `wanted` by hand.
        for (std::int64_t row = 0; row < picture.Rows(); ++row)
            for (std::int64_t x = 0; x < static_cast<std::int64_t>(testing::Field32(before, 18));
                 ++x) {
                // The x loop stops at the width read from the header, not at the padded row size,
                // so padding stays as it was. The position starts from RowsOffset, which also
                // carries a gap behind the table.
                const auto at =
                    static_cast<std::size_t>(picture.RowsOffset() + row * picture.RowSize() + x);
                // The map's at() throws for an index missing from `used`, so a wrong list ends the
                // test instead of quietly mapping to 0.
                wanted[at] = static_cast<std::uint8_t>(newIndex.at(before[at]));
            }
        host.events.clear();
        EXPECT_EQ(Optimize(before), wanted) << what;
        EXPECT_EQ(host.events, CompletedEvents) << what;
        // Whatever working files a run needs beside the picture must be gone once it returns.
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"})
            << what;
    };
    // Every third column holds 17, and the others hold 230 in even rows and 4 in odd ones. Two
    // rows are thus enough to use all three entries, which become 1, 2 and 0.
    const auto pixels = [](std::int64_t x, std::int64_t row) {
        return static_cast<std::uint8_t>(x % 3 == 0 ? 17 : (row % 2 ? 4 : 230));
    };
    check("rows stored top first", BitmapBuilder(7, -5).Pixels(pixels).Padding(77), {4, 17, 230});
    check("a gap between table and rows",
          BitmapBuilder(7, 5).Pixels(pixels).Gap({9, 8, 7, 6, 5, 4, 3}), {4, 17, 230});
    check("a row wider than 32764 pixels", BitmapBuilder(40001, 2).Pixels(pixels).Padding(1),
          {4, 17, 230});
    // Large enough for the changes to be kept in a file beside the picture, with rows that run
    // across the stream's chunks.
    check("a picture of some megabytes, stored top first",
          BitmapBuilder(2051, -1500).Pixels(pixels).Padding(5), {4, 17, 230});
}

TEST_F(OptimizeCommand, LetsPlatformFailuresPassAfterResettingTheCursor) {
    // The first case has a correct header size of 40 at byte 14, so only its signature is wrong.
    // The outcomes differ from near neighbours: a 12-byte header and an empty file are refused
    // with a box, while a 124-byte header and a three-byte file raise an exception.
    const struct {
        const char* what;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"not a bitmap", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0},
         "Bitmap image is not valid"},
        {"a 124-byte header", BitmapBuilder(4, 4).InfoSize(124).Build(),
         "Bitmap image is not valid"},
        {"too short to check", Bytes{'B', 'M', 1}, "Bitmap image is not valid"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Write("broken.bmp", c.bytes);
        host.events.clear();
        // Only the expected exception type is caught; any other leaves the test and fails it.
        // ADD_FAILURE does not return, so events and bytes are still compared when nothing was
        // thrown.
        try {
            host.Run(path);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const platform::EInvalidGraphic& error) {
            EXPECT_EQ(error.Message(), c.message) << c.what;
        }
        // The cursor is restored although the exception leaves the command, and no box is shown:
        // reporting the failure is left to the caller.
        EXPECT_EQ(host.events, (Events{"hourglass", "arrow"})) << c.what;
        EXPECT_EQ(ReadFileBytes(path), c.bytes) << c.what;
    }

    host.events.clear();
    const std::string missing = dir.File("missing.bmp");
    try {
        host.Run(missing);
        ADD_FAILURE() << "no failure for a missing file";
    } catch (const platform::EFOpenError& error) {
        EXPECT_EQ(error.Message(), "Cannot open file " + missing);
    }
    EXPECT_EQ(host.events, (Events{"hourglass", "arrow"}));
}

} // namespace
} // namespace kestrane::optimizer

namespace kestrane::optimizer {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::RecordingHost;
using testing::TempDir;

// Works on its own copy, so several cases can each alter one field of the same constant picture.
Bytes WithField(Bytes bytes, std::size_t offset, std::uint32_t value) {
    testing::SetField32(bytes, offset, value);
    return bytes;
}

// Each refusal says why in the file's own terms, and the first 54 bytes alone give the same
// verdict wherever the rest of the file plays no part, so that reading may stop there.
TEST(Refusals, SayWhyInTheFilesOwnTermsAndTheHeadersAloneAgree) {
    // An 8 by 4 picture needs no padding, so the file is 1078 + 32 = 1110 bytes, the length quoted
    // in the case that is cut short by one.
    const Bytes picture = BitmapBuilder(8, 4).Build();
    const struct {
        const char* name;
        Bytes bytes;
        // The message is what the error box shows; the reason goes only into the findings and
        // quotes the file's own numbers.
        const char* message;
        const char* reason;
        bool decidedByHeaders;
    } cases[] = {
        {"old header", BitmapBuilder(8, 4).InfoSize(12).Build(), messages::HeaderNotSupported,
         "the info header is 12 bytes, and only the 40-byte one is taken; write it as an "
         "uncompressed 8-bit BMP with the 40-byte header, e.g. convert in.png -type Palette "
         "-compress none BMP3:out.bmp",
         true},
        {"4 bits", BitmapBuilder(8, 4).BitCount(4).Build(), messages::NotA256ColorBitmap,
         "4 bits per pixel, and only 8-bit pictures have a colour table to pack; write it as an "
         "uncompressed 8-bit BMP with the 40-byte header, e.g. convert in.png -type Palette "
         "-compress none BMP3:out.bmp",
         true},
        {"RLE4", BitmapBuilder(8, 4).Compression(2).Build(), messages::Compressed,
         "compression RLE4 (2), and only uncompressed rows are taken; write it as an "
         "uncompressed 8-bit BMP with the 40-byte header, e.g. convert in.png -type Palette "
         "-compress none BMP3:out.bmp",
         true},
        {"no rows", WithField(picture, 22, 0), messages::DimensionsNotSupported,
         "width 8, height 0; the width must be at least 1 and the height not 0", true},
        {"big table", BitmapBuilder(8, 4).ClrUsed(300).Build(), messages::ColorTableInvalid,
         "the header announces 300 colour-table entries, and 256 is the most", true},
        {"rows in the table", WithField(picture, 10, 100), messages::PixelOffsetInvalid,
         "the rows are said to begin at byte 100, inside the colour table, which ends at byte "
         "1078",
         true},
        {"cut short", Bytes(picture.begin(), picture.end() - 1), messages::Truncated,
         "the file is 1109 bytes, and its headers announce 1110", false},
        {"too many",
         BitmapBuilder(16, 16)
             .Pixels([](std::int64_t x, std::int64_t row) {
                 // Sixteen rows of sixteen give every index from 0 to 255 once, well over the
                 // limit of 236.
                 return static_cast<std::uint8_t>(x + 16 * row);
             })
             .Build(),
         messages::TooManyColors,
         "more than 236 colour-table entries are in use, and at most that many are kept; reduce "
         "the picture to 236 colours or fewer, e.g. convert in.bmp -colors 236 -compress none "
         "BMP3:out.bmp",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.Write("picture.bmp", c.bytes);
        RecordingHost recording;
        CommandFindings findings;
        RunSettings settings;
        settings.findings = &findings;
        OptimizeBitmapFile(path, recording.host, settings);
        EXPECT_EQ(recording.events.at(2), std::string("Error box \"") + c.message + "\"") << c.name;
        EXPECT_EQ(findings.reason, c.reason) << c.name;
        // The span reads 54 bytes without checking, so each case must hold at least that many.
        // Length and pixel contents cannot be seen from there, which is why the cut-short file and
        // the one with too many colours yield no early verdict.
        const std::optional<HeaderRefusal> early = RefusalOfHeaders(std::span(c.bytes.data(), 54));
        EXPECT_EQ(early.has_value(), c.decidedByHeaders) << c.name;
        if (early) {
            EXPECT_EQ(early->message, c.message) << c.name;
            EXPECT_EQ(early->reason, c.reason) << c.name;
        }
    }
    // What the image object takes for no bitmap at all.
    EXPECT_EQ(RefusalOfHeaders(std::span(WithField(picture, 14, 124).data(), 54))->reason,
              "the info header is 124 bytes, and only the 40-byte one is taken; write it as an "
              "uncompressed 8-bit BMP with the 40-byte header, e.g. convert in.png -type Palette "
              "-compress none BMP3:out.bmp");
    // Sixty bytes, so that the 54 taken below exist; the text fails as a bitmap by its content,
    // not by its length.
    const Bytes text(60, 'x');
    // This message ends in a full stop, unlike the text of the exception raised when the command
    // runs on such a file.
    EXPECT_EQ(RefusalOfHeaders(std::span(text.data(), 54))->message, "Bitmap image is not valid.");
    // An empty result means only that the headers raise no objection; the rest of the file may
    // still lead to a refusal.
    EXPECT_FALSE(RefusalOfHeaders(std::span(picture.data(), 54)));
}

} // namespace
} // namespace kestrane::optimizer
