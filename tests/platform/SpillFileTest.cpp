/*
 * Checks a spill file against a plain vector given the same writes and growth. A seeded loop
 * compares the sizes after each step and the bytes at each read that lies inside the content, then
 * the file is frozen and the whole of it compared at once. A second test expects creation to give
 * null where the directory does not exist.
 */
#include "platform/SpillFile.h"

#include "platform/FileReplace.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

Bytes Read(SpillFile& spill, std::size_t at, std::size_t count) {
    // A byte that the read leaves alone stays 0xEE, so it cannot pass for the zero expected of
    // unwritten bytes.
    Bytes out(count, 0xEE);
    spill.Read(at, out.data(), count);
    return out;
}

// Random writes, reads and growth, checked against a plain vector: windows move on and come back
// to blocks that are still being written or already in the file, and bytes never written read as
// zero. The file never shows up in the directory.
TEST(SpillFile, ReadsBackWhatWasWrittenWhereverTheWindowHasMoved) {
    TempDir dir;
    // Small against the ranges used below, so that one call crosses blocks: 40 bytes at offset 15
    // end at 54 and touch blocks 0 to 3.
    constexpr std::size_t Block = 16;
    std::unique_ptr<SpillFile> spill = SpillFile::Create(dir.Path().string(), SystemSteps(), Block);
    ASSERT_TRUE(spill) << "no unnamed file can be made in " << dir.Path();

    Bytes model;
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
        const std::size_t at = random() % 600;
        const std::size_t count = 1 + random() % 40;
        switch (random() % 4) {
        case 0:
        case 1: {
            Bytes data(count);
            for (std::uint8_t& byte : data)
                byte = static_cast<std::uint8_t>(random());
            spill->Write(at, data.data(), count);
            if (model.size() < at + count)
                model.resize(at + count, 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        }
        case 2:
            if (at + count <= model.size()) {
                ASSERT_EQ(Read(*spill, at, count),
                          Bytes(model.begin() + static_cast<std::ptrdiff_t>(at),
                                model.begin() + static_cast<std::ptrdiff_t>(at + count)))
                    << "step " << step;
            }
            break;
        default:
            // Taken about once in eighty steps. Writes and reads end at 639 at the latest, so
            // content that growth puts beyond that is looked at only after freezing.
            if (random() % 20 == 0) {
                spill->Grow(model.size() + count);
                model.resize(model.size() + count, 0);
            }
            break;
        }
        ASSERT_EQ(spill->Size(), model.size());
    }
    EXPECT_TRUE(testing::DirectoryNames(dir.Path()).empty());

    const SharedBytes frozen = std::move(*spill).Freeze(model.size());
    // The frozen bytes have to stand without the object they came from.
    spill.reset();
    ASSERT_TRUE(frozen.file);
    EXPECT_EQ(Bytes(frozen.data, frozen.data + frozen.size), model);
    EXPECT_FALSE(frozen.Tail(1).file) << "only the whole content stands for the file";
    EXPECT_TRUE(testing::DirectoryNames(dir.Path()).empty());
}

TEST(SpillFile, CannotBeMadeWhereNoUnnamedFileCan) {
    EXPECT_FALSE(SpillFile::Create("/nonexistent-directory", SystemSteps()));
}

} // namespace
} // namespace kestrane::platform
