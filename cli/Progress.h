#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace kestrane::cli {

// A one-line progress bar on a terminal, redrawn at most ten times a second so that a batch of
// small files does not spend its time drawing. Lines written meanwhile go above it: clear it
// first, show it again after.
// Whether the stream is the program's standard output or error and that is a terminal.
bool IsTerminal(const std::ostream& stream);
// Whether a bar drawn on the stream shows as one: a terminal that takes its escape sequences.
bool ShowsProgress(const std::ostream& stream);

// The bar's line for a terminal `columns` wide, narrower than it so that it never wraps: the bar
// shrinks to make room, then goes, leaving the counts; empty where even they do not fit.
std::string ProgressLine(std::size_t done, std::optional<std::size_t> total, std::size_t columns);

class ProgressBar {
public:
    ProgressBar(std::ostream& terminal, bool enabled);
    ~ProgressBar();

    // `total` is not known while directories are still being walked.
    void Show(std::size_t done, std::optional<std::size_t> total);
    void Clear();
    // Clears it for good.
    void Finish();

private:
    std::ostream& terminal_;
    bool enabled_;
    bool shown_ = false;
    bool cleared_ = false; // for a line, since it was last drawn
    std::chrono::steady_clock::time_point lastDrawn_{};
};

} // namespace kestrane::cli
