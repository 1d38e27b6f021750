#include "optimizer/OptimizeCommand.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/ScriptedFileSystem.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrane::optimizer {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::RecordingHost;
using testing::ScriptedFileSystem;
using testing::TempDir;

// Every call by which a save changes anything on the disk.
bool Writes(const std::string& call) {
    static const char* const writing[] = {
        "CreateUnnamed", "MakeDirectory", "WriteAt",  "CopyRange",    "Truncate",
        "ChangeOwner",   "ChangeMode",    "SetTimes", "SetAttribute", "RemoveAttribute",
        "Link",          "Rename",        "Remove",   "Exchange",     "RenameNoReplace",
        "Replace",       "SetWindowsAttributes"};
    return std::find(std::begin(writing), std::end(writing), call) != std::end(writing);
}

Bytes Spread() {
    return BitmapBuilder(9, 4)
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(255 - (x + row) % 3);
        })
        .Build();
}

Bytes Compact() {
    return BitmapBuilder(9, 4)
        .Table(BitmapBuilder::DistinctTable(3))
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>((x + row) % 3);
        })
        .Build();
}

// What the command makes of `bytes`, saved.
Bytes Optimized(const Bytes& bytes, bool bevels) {
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", bytes);
    RecordingHost recording;
    recording.bevels = bevels;
    recording.Run(path);
    return ReadFileBytes(path);
}

// A check says a file would change exactly when the command would change its bytes, and makes
// not one call that writes.
TEST(CheckOnly, SaysWhetherTheCommandWouldChangeTheBytesAndWritesNothing) {
    std::vector<RGBQUAD> leftover = BitmapBuilder::DistinctTable(3);
    leftover.push_back(BitmapBuilder::DistinctColor(200)); // an unused entry not yet black
    const struct {
        const char* name;
        Bytes bytes;
        bool bevels;
    } cases[] = {
        {"spread", Spread(), false},
        {"spread, bevels", Spread(), true},
        {"compact", Compact(), false},
        {"compact, bevels", Compact(), true},
        {"optimized once", Optimized(Spread(), false), false},
        {"optimized with bevels", Optimized(Spread(), true), true},
        {"with bevels, checked without", Optimized(Spread(), true), false},
        {"an unused entry left", BitmapBuilder(9, 4).Table(leftover).Build(), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.Write("picture.bmp", c.bytes);
        ScriptedFileSystem system;
        RecordingHost recording;
        CommandHost host{recording.screen, recording.dialog, [&] { return c.bevels; }, system};
        CommandFindings findings;
        RunSettings settings;
        settings.checkOnly = true;
        settings.findings = &findings;
        OptimizeBitmapFile(path, host, settings);
        ASSERT_FALSE(system.calls.empty());

        EXPECT_EQ(findings.bytesChanged, Optimized(c.bytes, c.bevels) != c.bytes) << c.name;
        EXPECT_EQ(std::count_if(system.calls.begin(), system.calls.end(), Writes), 0) << c.name;
        EXPECT_EQ(ReadFileBytes(path), c.bytes) << c.name;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
        // No completion is claimed for a file that was only looked at.
        EXPECT_EQ(recording.events, (std::vector<std::string>{"hourglass", "arrow"})) << c.name;
    }
}

TEST(CheckOnly, StopsReadingOnceTooManyEntriesAreInUse) {
    // 8 MiB of rows; the first ones already use every entry.
    const std::int32_t side = 2896;
    const Bytes picture = BitmapBuilder(side, side)
                              .Pixels([](std::int64_t x, std::int64_t row) {
                                  return static_cast<std::uint8_t>(row < 4 ? x : 0);
                              })
                              .Build();
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", picture);
    for (const bool check : {true, false}) {
        ScriptedFileSystem system;
        std::size_t read = 0;
        RecordingHost recording;
        CommandHost host{recording.screen, recording.dialog, [] { return false; }, system};
        system.before = [&](const std::string& call, std::size_t) -> std::optional<int> {
            if (call == "ReadAt")
                ++read;
            return std::nullopt;
        };
        RunSettings settings;
        settings.checkOnly = check;
        OptimizeBitmapFile(path, host, settings);
        EXPECT_EQ(recording.events.at(2), "Error box \"Cannot optimize, too many unique colors.\"");
        // The blocks are 1 MiB: a check reads the first, the command all eight.
        if (check)
            EXPECT_LE(read, 2u);
        else
            EXPECT_GE(read, 8u);
    }
}

// A 16-entry table whose pixels also name indices beyond it, over more than the stretch after
// which a check counts the entries in use: those indices name no entry, so a check and a real run
// agree, and the figures stay inside the table.
TEST(CheckOnly, AgreesWithARunOnPixelsBeyondASmallTable) {
    const Bytes picture = BitmapBuilder(256, 300)
                              .Table(BitmapBuilder::DistinctTable(16))
                              .Pixels([](std::int64_t x, std::int64_t) {
                                  return static_cast<std::uint8_t>(x % 250 + 1);
                              })
                              .Build();
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", picture);
    RecordingHost checking;
    CommandFindings checked;
    RunSettings settings;
    settings.checkOnly = true;
    settings.findings = &checked;
    OptimizeBitmapFile(path, checking.host, settings);
    EXPECT_EQ(checking.events, (std::vector<std::string>{"hourglass", "arrow"}));
    EXPECT_TRUE(checked.bytesChanged);
    EXPECT_EQ(checked.tableEntries, 16);
    EXPECT_EQ(checked.usedColors, 15);
    EXPECT_EQ(checked.lastUsedBefore, 15);

    RecordingHost running;
    CommandFindings ran;
    settings.checkOnly = false;
    settings.findings = &ran;
    OptimizeBitmapFile(path, running.host, settings);
    EXPECT_EQ(running.events.back(), "Information box \"Optimaztion complete.\"");
    EXPECT_EQ(ran.usedColors, checked.usedColors);
    EXPECT_EQ(ran.lastUsedBefore, checked.lastUsedBefore);
    // Indices 16 to 250 name no entry: 235 of each row's 256 pixels.
    EXPECT_EQ(ran.pixelsBeyondTable, 235 * 300);
    EXPECT_EQ(checked.pixelsBeyondTable, -1);
    const Bytes after = ReadFileBytes(path);
    const std::int64_t rows = 54 + 16 * 4;
    for (std::int64_t x = 0; x < 256; ++x) {
        const int old = static_cast<int>(x % 250 + 1);
        EXPECT_EQ(after[static_cast<std::size_t>(rows + x)], old < 16 ? old - 1 : 0) << x;
    }
}

// A copy an interrupted save left beside the file, holding just the file's bytes, would be
// cleared away by a run; a check leaves it.
TEST(CheckOnly, LeavesARecoveryCopyOfTheSameBytesWhereItIs) {
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", Spread());
    // Named by the file's number as the layer knows it: the inode, or on Windows the file index.
    platform::FileStatus status;
    ASSERT_EQ(platform::SystemFileSystem().StatusAt(AT_FDCWD, path, status), 0);
    char copy[64];
    std::snprintf(copy, sizeof copy, ".kestrane-%016llx",
                  static_cast<unsigned long long>(status.inode));
    dir.Write(copy, Spread());
    RecordingHost recording;
    CommandFindings findings;
    RunSettings settings;
    settings.checkOnly = true;
    settings.findings = &findings;
    OptimizeBitmapFile(path, recording.host, settings);
    EXPECT_TRUE(findings.bytesChanged);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), (std::vector<std::string>{copy, "picture.bmp"}));
    recording.Run(path);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"});
}

} // namespace
} // namespace kestrane::optimizer
