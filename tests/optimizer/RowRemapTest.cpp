#include "optimizer/RowRemap.h"

#include "optimizer/OptimizeCommand.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrane::optimizer {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::RecordingHost;
using testing::TempDir;

// Spare processors to the number given, and a record of what was borrowed.
class CountedCores final : public SpareCores {
public:
    explicit CountedCores(unsigned free) : free_(free) {}
    unsigned Take(unsigned most) override {
        const unsigned taken = std::min(most, free_);
        free_ -= taken;
        borrowed_ = std::max(borrowed_, taken);
        return taken;
    }
    void Give(unsigned count) override { free_ += count; }
    unsigned Free() const { return free_; }
    unsigned Borrowed() const { return borrowed_; }

private:
    unsigned free_;
    unsigned borrowed_ = 0;
};

struct Remapped {
    std::vector<std::uint8_t> bytes;
    bool changed = false;
    std::int64_t beyond = 0;
};

// The rows remapped in stretches of `stretch` bytes, as a store lends them.
Remapped RemapInStretches(std::vector<std::uint8_t> rows, RowShape shape, const IndexMap& map,
                          std::int64_t tableEntries, std::size_t stretch, unsigned helpers) {
    RowRemapper remapper(shape, map, true, tableEntries, helpers);
    Remapped result;
    for (std::size_t at = 0; at < rows.size(); at += stretch) {
        const std::size_t size = std::min(stretch, rows.size() - at);
        if (remapper.Remap(static_cast<std::int64_t>(at), std::span(rows).subspan(at, size)))
            result.changed = true;
    }
    result.bytes = std::move(rows);
    result.beyond = remapper.PixelsBeyondTable();
    return result;
}

// The helpers' parts meet anywhere in a row, in its padding or at a stretch's edge; whatever the
// shape, the bytes, the answer whether any changed and the count of pixels beyond the table are
// those of the calling thread alone.
TEST(RowRemap, HelpersGiveTheBytesOfOneThreadForEveryShapeAndStretch) {
    struct Case {
        std::int64_t width;
        std::int64_t rows;
        std::size_t stretch;
    };
    const Case cases[] = {
        {1, 300000, 1 << 20},        // one pixel and three padding bytes per row
        {4093, 2000, 1 << 20},       // stretches end inside rows
        {16381, 700, 1 << 20},       // the benchmark's shape
        {65536, 40, 1 << 20},        // no padding
        {300000, 9, 1 << 20},        // a row longer than a stretch
        {1021, 3000, 3 * 65536 + 7}, // stretches neither aligned nor of whole rows
        {50, 100, 1 << 20},          // too little to share: the caller alone
    };
    std::mt19937 random(7);
    IndexMap map{};
    for (std::size_t k = 0; k < map.size(); ++k)
        map[k] = static_cast<std::uint8_t>((k * 37 + 11) % 200);
    for (const Case& c : cases) {
        const RowShape shape{c.width, (c.width + 3) / 4 * 4};
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(shape.rowSize * c.rows));
        for (std::uint8_t& byte : rows)
            byte = static_cast<std::uint8_t>(random());
        const Remapped alone = RemapInStretches(rows, shape, map, 230, c.stretch, 0);
        ASSERT_TRUE(alone.changed);
        for (unsigned helpers : {1u, 3u, 7u, 14u}) {
            const Remapped shared = RemapInStretches(rows, shape, map, 230, c.stretch, helpers);
            EXPECT_TRUE(shared.bytes == alone.bytes)
                << c.width << " x " << c.rows << ", " << helpers << " helpers";
            EXPECT_EQ(shared.changed, alone.changed) << c.width << ", " << helpers;
            EXPECT_EQ(shared.beyond, alone.beyond) << c.width << ", " << helpers;
        }
    }
    // Rows already as the map leaves them are unchanged however they are shared.
    IndexMap same{};
    for (std::size_t k = 0; k < same.size(); ++k)
        same[k] = static_cast<std::uint8_t>(k);
    const std::vector<std::uint8_t> rows(4 << 20, 9);
    EXPECT_FALSE(RemapInStretches(rows, {4096, 4096}, same, 256, 1 << 20, 3).changed);
}

// The whole command on pictures large enough to share their rows: the file is byte for byte the
// one a single thread makes, and every processor borrowed is given back.
TEST(RowRemap, TheCommandSavesTheSameFileWithAndWithoutSpareProcessors) {
    const std::int64_t shapes[][2] = {{4093, 2100}, {2900, -3100}, {8192, 1100}};
    for (const auto& shape : shapes) {
        const Bytes original =
            BitmapBuilder(static_cast<std::int32_t>(shape[0]), static_cast<std::int32_t>(shape[1]))
                .Table(BitmapBuilder::DistinctTable(200))
                .Pixels([](std::int64_t x, std::int64_t row) {
                    return static_cast<std::uint8_t>((x * 7 + row * 13) % 97 * 2 + 30);
                })
                .Build();
        std::vector<Bytes> saved;
        for (unsigned free : {0u, 1u, 7u}) {
            TempDir dir;
            const std::string path = dir.Write("large.bmp", original);
            RecordingHost recording;
            CountedCores cores(free);
            RunSettings settings;
            settings.spareCores = &cores;
            OptimizeBitmapFile(path, recording.host, settings);
            EXPECT_EQ(recording.events.back(), "Information box \"Optimaztion complete.\"");
            EXPECT_EQ(cores.Borrowed() > 0, free > 0) << shape[0];
            EXPECT_LE(cores.Borrowed(), free) << shape[0];
            EXPECT_EQ(cores.Free(), free) << shape[0];
            saved.push_back(ReadFileBytes(path));
        }
        EXPECT_NE(saved[0], original);
        EXPECT_TRUE(saved[1] == saved[0]) << shape[0];
        EXPECT_TRUE(saved[2] == saved[0]) << shape[0];
    }
}

// A large picture's rows are looked at by several threads, each finding entries of its own: an
// entry used by one pixel only, wherever it lies, is found, and a padding byte is no pixel. The
// answer and the file are those of one thread, and of a check, which looks at the rows in order.
TEST(RowRemap, EveryEntryInUseIsFoundWhicheverThreadSawIt) {
    const std::int32_t width = 4093;
    const std::int32_t height = 2100;
    const std::int64_t last = height - 1;
    const Bytes original =
        BitmapBuilder(width, height)
            .Table(BitmapBuilder::DistinctTable(256))
            .Pixels([&](std::int64_t x, std::int64_t row) -> std::uint8_t {
                if (x == 0 && row == 0)
                    return 201; // the first pixel stored
                if (x == width - 1 && row == last)
                    return 202; // the last
                if (x == 1000 && row == height / 2)
                    return 203; // one in the middle
                if (x == 0 && row == 256)
                    return 204; // the first of a row at the start of a 1 MiB block
                return 30;
            })
            .Padding(250)
            .Build();
    std::vector<Bytes> saved;
    for (const bool check : {true, false})
        for (unsigned free : {0u, 1u, 3u, 7u}) {
            if (check && free > 0)
                continue;
            TempDir dir;
            const std::string path = dir.Write("large.bmp", original);
            RecordingHost recording;
            CountedCores cores(free);
            CommandFindings findings;
            RunSettings settings;
            settings.spareCores = &cores;
            settings.findings = &findings;
            settings.checkOnly = check;
            OptimizeBitmapFile(path, recording.host, settings);
            EXPECT_EQ(findings.usedColors, 5) << free << (check ? ", a check" : "");
            EXPECT_EQ(findings.lastUsedBefore, 204) << free;
            if (!check)
                saved.push_back(ReadFileBytes(path));
        }
    for (const Bytes& file : saved)
        EXPECT_TRUE(file == saved[0]);
    EXPECT_NE(saved[0], original);
}

} // namespace
} // namespace kestrane::optimizer
