#include "cli/Progress.h"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kestrane::cli {

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr std::size_t BarWidth = 40;
// Narrower than this, the bar says too little to be worth its room.
constexpr std::size_t MinimumBarWidth = 10;
// Where the width cannot be asked.
constexpr std::size_t UsualColumns = 80;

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

// The width of the terminal the stream goes to, asked at each drawing, as it may be resized.
std::size_t Columns(const std::ostream& stream) {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (HANDLE console = ConsoleOf(stream);
        console != nullptr && GetConsoleScreenBufferInfo(console, &screen))
        return static_cast<std::size_t>(screen.srWindow.Right - screen.srWindow.Left + 1);
#else
    winsize size{};
    const int descriptor = &stream == &std::cout ? STDOUT_FILENO : STDERR_FILENO;
    if (::ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return UsualColumns;
}

} // namespace

std::string ProgressLine(std::size_t done, std::optional<std::size_t> total, std::size_t columns) {
    // One column short of the width: a line that fills it wraps at once on some terminals.
    const std::size_t room = columns == 0 ? 0 : columns - 1;
    const std::string counts = total ? std::to_string(done) + '/' + std::to_string(*total)
                                     : std::to_string(done) + " files";
    const std::size_t around = 3 + counts.size(); // "[", "] " and the counts
    if (total && room >= around + MinimumBarWidth) {
        const std::size_t width = std::min(BarWidth, room - around);
        const std::size_t filled = *total == 0 ? width : std::min(done, *total) * width / *total;
        return '[' + std::string(filled, '#') + std::string(width - filled, '.') + "] " + counts;
    }
    return counts.size() <= room ? counts : std::string();
}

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
    terminal_ << "\r\033[K" << ProgressLine(done, total, Columns(terminal_));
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
