// Feeds arbitrary bytes through the whole optimize command, file and all, and checks what must hold
// for every input:
// - a file that is refused, or whose command fails, keeps every byte and nothing is left beside it;
// - a completed file keeps its length and its first 54 bytes, differs only inside the colour table
//   and the first biWidth bytes of each row, and every pixel whose old index named an entry of the
//   table shows the same colour as before (one whose old index did not now holds index 0).
//
// The first byte of an input chooses the bevel option; the rest is the file.

#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"
#include "tests/support/RecordingHost.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void Check(bool holds, const char* what) {
    if (!holds)
        Fail(what);
}

std::uint32_t Field32(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
           std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

// A fresh directory for each input, on the RAM-backed file system when TMPDIR says so, removed
// again once the input has been checked (the fuzzer's way of ending runs no exit handlers).
class WorkDirectory {
public:
    WorkDirectory() {
        std::string pattern = (fs::temp_directory_path() / "kestrane-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            Fail("cannot make a temporary directory");
        path_ = pattern;
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    ~WorkDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        Fail("cannot write the input file");
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail("the file is gone");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layout of a file that the command rewrote, worked out here from the headers on their own.
struct Layout {
    std::size_t numColors;
    std::size_t width;
    std::size_t rowSize;
    std::size_t rows;
    std::size_t rowsOffset;
};

Layout LayoutOf(const Bytes& file) {
    Check(file.size() >= 54, "completed a file shorter than its headers");
    const std::uint32_t clrUsed = Field32(file, 46);
    const auto width = static_cast<std::int32_t>(Field32(file, 18));
    const auto height = static_cast<std::int32_t>(Field32(file, 22));
    Check(Field32(file, 14) == 40 && (file[28] | file[29] << 8) == 8 && Field32(file, 30) == 0,
          "completed a file that is not an uncompressed 256-colour bitmap with a 40-byte header");
    Check(width >= 1 && height != 0 && height != INT32_MIN, "completed impossible dimensions");
    Check(clrUsed <= 256, "completed a table of more than 256 entries");
    Layout layout{};
    layout.numColors = clrUsed == 0 ? 256 : clrUsed;
    layout.width = static_cast<std::size_t>(width);
    layout.rowSize = (layout.width + 3) / 4 * 4;
    layout.rows = height < 0 ? static_cast<std::size_t>(-std::int64_t{height})
                             : static_cast<std::size_t>(height);
    layout.rowsOffset = Field32(file, 10);
    Check(layout.rowsOffset >= 54 + 4 * layout.numColors, "completed rows inside the table");
    Check(layout.rowsOffset <= file.size() &&
              (file.size() - layout.rowsOffset) / layout.rowSize >= layout.rows,
          "completed a truncated file");
    return layout;
}

void CheckCompleted(const Bytes& before, const Bytes& after) {
    Check(after.size() == before.size(), "the length changed");
    Check(std::memcmp(before.data(), after.data(), 54) == 0, "the headers changed");
    const Layout layout = LayoutOf(before);
    const std::size_t tableEnd = 54 + 4 * layout.numColors;

    // Which bytes may change: the table and the pixels of each row, nothing else.
    std::vector<bool> mayChange(before.size(), false);
    for (std::size_t at = 54; at < tableEnd; ++at)
        mayChange[at] = true;
    for (std::size_t row = 0; row < layout.rows; ++row) {
        const std::size_t start = layout.rowsOffset + row * layout.rowSize;
        for (std::size_t x = 0; x < layout.width; ++x)
            mayChange[start + x] = true;
    }
    for (std::size_t at = 0; at < before.size(); ++at)
        Check(mayChange[at] || before[at] == after[at],
              "a byte outside the table and pixels changed");

    std::vector<bool> used(256, false);
    for (std::size_t row = 0; row < layout.rows; ++row) {
        const std::size_t start = layout.rowsOffset + row * layout.rowSize;
        for (std::size_t x = 0; x < layout.width; ++x) {
            const std::size_t oldIndex = before[start + x];
            used[oldIndex] = true;
            const std::size_t newIndex = after[start + x];
            if (oldIndex >= layout.numColors) {
                Check(newIndex == 0, "an index beyond the table did not become 0");
                continue;
            }
            Check(newIndex < layout.numColors, "a pixel points beyond the table");
            Check(std::memcmp(&before[54 + 4 * oldIndex], &after[54 + 4 * newIndex], 4) == 0,
                  "a pixel changed colour");
        }
    }
    std::size_t usedColors = 0;
    for (std::size_t k = 0; k < layout.numColors; ++k)
        usedColors += used[k] ? 1 : 0;
    Check(usedColors <= 236, "completed a file that uses more than 236 entries");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool bevels = (data[0] & 1) != 0;
    const Bytes before(data + 1, data + size);
    const WorkDirectory directory;
    const std::string path = (directory.Path() / "picture.bmp").string();
    WriteFile(path, before.data(), before.size());

    kestrane::testing::RecordingHost host;
    host.bevels = bevels;
    bool failed = false;
    try {
        host.Run(path);
    } catch (const kestrane::platform::Exception&) {
        failed = true;
    }

    const Bytes after = ReadFile(path);
    Check(fs::directory_entry(path).is_regular_file(), "the file is no longer a regular file");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.Path()))
        ++entries;
    Check(entries == 1, "something was left beside the file");

    const std::string completed = "Information box \"Optimaztion complete.\"";
    const bool completion = !host.events.empty() && host.events.back() == completed;
    Check(!(failed && completion), "a failure was reported as completion");
    Check(host.screen.Cursor() == kestrane::platform::TCursor::crDefault,
          "the busy cursor outlived the command");
    if (completion)
        CheckCompleted(before, after);
    else
        Check(after == before, "a refused or failed file changed");
    return 0;
}
