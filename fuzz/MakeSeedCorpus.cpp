// Writes the fuzz target's seed corpus: small bitmaps made by the test-side builder, one for each
// kind of file the command meets (every refusal, the layouts it handles, a few platform failures),
// each behind the byte that sets the bevel option.
//
//     make_seed_corpus DIRECTORY

#include "tests/support/BitmapBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using kestrane::testing::BitmapBuilder;
using kestrane::testing::Bytes;

void Write(const std::filesystem::path& directory, const std::string& name, bool bevels,
           const Bytes& file) {
    std::ofstream out(directory / (name + (bevels ? "-bevels" : "")), std::ios::binary);
    out.put(bevels ? 1 : 0);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
}

std::uint8_t Stripes(std::int64_t x, std::int64_t row) {
    return static_cast<std::uint8_t>((x * 7 + row * 3) % 11 * 23);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seed_corpus DIRECTORY\n");
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);

    const auto pixels = [](std::int32_t width, std::int32_t height) {
        return BitmapBuilder(width, height).Pixels(Stripes);
    };
    const struct {
        const char* name;
        Bytes file;
    } seeds[] = {
        {"one-pixel", BitmapBuilder(1, 1).Padding(200).Build()},
        {"stripes", pixels(13, 5).Build()},
        {"top-down", pixels(9, -4).Padding(3).Build()},
        {"small-table", pixels(6, 3).Table(BitmapBuilder::DistinctTable(16)).Build()},
        {"three-entries", BitmapBuilder(5, 2).Table(BitmapBuilder::DistinctTable(3)).Build()},
        {"gap-before-rows", pixels(7, 3).Gap({1, 2, 3, 4, 5, 6}).Build()},
        {"trailing-bytes", pixels(4, 4).Trailing({9, 9, 9}).Build()},
        {"clrused-256", pixels(8, 2).ClrUsed(256).Build()},
        {"clrused-257", pixels(8, 2).ClrUsed(257).Build()},
        {"many-colours",
         BitmapBuilder(240, 1)
             .Pixels([](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(x); })
             .Build()},
        {"bits-4", pixels(6, 2).BitCount(4).Build()},
        {"bits-24", pixels(6, 2).BitCount(24).Build()},
        {"rle8", pixels(6, 2).Compression(1).Build()},
        {"core-header", pixels(6, 2).InfoSize(12).Build()},
        {"v4-header", pixels(6, 2).InfoSize(108).Build()},
        {"file-size-field", pixels(6, 2).FileSizeField(7).Build()},
        {"empty", Bytes{}},
        {"signature-only", Bytes{'B', 'M'}},
        // Larger than the fuzz build's block, so that the changed blocks go to a replacement
        // before the save and the unchanged ones are copied over from the file.
        {"several-blocks", pixels(300, 40).Trailing(Bytes(5000, 4)).Build()},
        {"row-across-blocks", pixels(9000, -2).Padding(1).Build()},
    };
    for (const auto& seed : seeds) {
        Write(directory, seed.name, false, seed.file);
        Write(directory, seed.name, true, seed.file);
    }
    Bytes truncated = pixels(10, 6).Build();
    truncated.resize(truncated.size() - 5);
    Write(directory, "truncated", false, truncated);
    return 0;
}
