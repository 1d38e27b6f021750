// Ctrl-C, Ctrl-Break and a closed console window ask a batch to stop; once the files under way
// are finished the program ends as one that Ctrl-C ended does.

#include "cli/Interruption.h"

#include <atomic>
#include <windows.h>

namespace kestrane::cli {

namespace {

std::atomic<bool> caught{false};

// The exit status of a process that Ctrl-C ended.
constexpr UINT EndedByControlC = 0xC000013AU;

BOOL WINAPI NoteControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    caught.store(true, std::memory_order_relaxed);
    return TRUE;
}

} // namespace

void Interruption::Install() {
    SetConsoleCtrlHandler(NoteControl, TRUE);
}

bool Interruption::Requested() {
    return caught.load(std::memory_order_relaxed);
}

void Interruption::EndIfRequested(bool) {
    if (caught.load(std::memory_order_relaxed))
        ExitProcess(EndedByControlC);
}

} // namespace kestrane::cli
