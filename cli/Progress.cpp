#include "cli/Progress.h"

#include <ostream>
#include <string>

namespace kestrane::cli {

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr std::size_t BarWidth = 40;

} // namespace

ProgressBar::ProgressBar(std::ostream& terminal, bool enabled)
    : terminal_(terminal), enabled_(enabled), lastDrawn_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    Clear();
}

void ProgressBar::Finish() {
    Clear();
    enabled_ = false;
}

void ProgressBar::Show(std::size_t done, std::optional<std::size_t> total) {
    if (!enabled_ || (total && *total < 2))
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first drawing waits too, so that a short batch shows none; a bar cleared for a line
    // comes back at once.
    if (!cleared_ && now - lastDrawn_ < RedrawInterval)
        return;
    cleared_ = false;
    lastDrawn_ = now;
    terminal_ << "\r\033[K";
    if (total) {
        const std::size_t filled = *total == 0 ? BarWidth : done * BarWidth / *total;
        terminal_ << '[' << std::string(filled, '#') << std::string(BarWidth - filled, '.') << "] "
                  << done << '/' << *total;
    } else {
        terminal_ << done << " files";
    }
    terminal_.flush();
    shown_ = true;
}

void ProgressBar::Clear() {
    if (!shown_)
        return;
    terminal_ << "\r\033[K";
    terminal_.flush();
    shown_ = false;
    cleared_ = true;
}

} // namespace kestrane::cli
