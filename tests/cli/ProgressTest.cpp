// The progress bar's line as a terminal of a given width shows it: never as wide as the terminal,
// so that it never wraps and the next drawing, from the start of the line, covers it whole.

#include "cli/Progress.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kestrane::cli {
namespace {

TEST(ProgressLine, FitsTheTerminalItIsDrawnOn) {
    const std::string full = "[" + std::string(20, '#') + std::string(20, '.') + "] 1561/3122";
    const struct {
        std::size_t done;
        std::optional<std::size_t> total;
        std::size_t columns;
        std::string line;
    } cases[] = {
        {1561, 3122, 80, full},
        {1561, 3122, full.size() + 1, full},
        // Narrower: the bar gives way, the counts stay.
        {1561, 3122, 30, "[########.........] 1561/3122"},
        {3122, 3122, 30, "[#################] 3122/3122"},
        // Too narrow for a bar of some length: the counts alone, and nothing where even they do
        // not fit.
        {1561, 3122, 20, "1561/3122"},
        {1561, 3122, 9, ""},
        {1561, 3122, 0, ""},
        // While the walk goes on, the files so far.
        {12, std::nullopt, 80, "12 files"},
        {12, std::nullopt, 8, ""},
    };
    for (const auto& c : cases) {
        const std::string line = ProgressLine(c.done, c.total, c.columns);
        EXPECT_EQ(line, c.line) << c.columns << " columns";
        EXPECT_LT(line.size(), std::max<std::size_t>(c.columns, 1)) << c.columns << " columns";
    }
}

} // namespace
} // namespace kestrane::cli
