#include "cli/Progress.h"

#include <iostream>
#include <ostream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrane::cli {

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr std::size_t BarWidth = 40;

#if defined(_WIN32)
// The console behind a standard stream, or nothing when it goes to a file, a pipe or NUL.
HANDLE ConsoleOf(const std::ostream& stream) {
    DWORD which = 0;
    if (&stream == &std::cout)
        which = STD_OUTPUT_HANDLE;
    else if (&stream == &std::cerr || &stream == &std::clog)
        which = STD_ERROR_HANDLE;
    else
        return nullptr;
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)
               ? handle
               : nullptr;
}
#endif

} // namespace

bool IsTerminal(const std::ostream& stream) {
#if defined(_WIN32)
    return ConsoleOf(stream) != nullptr;
#else
    if (&stream == &std::cout)
        return isatty(STDOUT_FILENO) == 1;
    return (&stream == &std::cerr || &stream == &std::clog) && isatty(STDERR_FILENO) == 1;
#endif
}

bool ShowsProgress(const std::ostream& stream) {
#if defined(_WIN32)
    // A console draws the bar only once asked to take escape sequences; one too old to be asked
    // gets no bar rather than the sequences as text.
    HANDLE console = ConsoleOf(stream);
    DWORD mode = 0;
    return console != nullptr && GetConsoleMode(console, &mode) &&
           ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
#else
    return IsTerminal(stream);
#endif
}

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
