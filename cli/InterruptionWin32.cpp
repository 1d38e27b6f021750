// Ctrl-C, Ctrl-Break, a closed console window, logging off and shutting down ask a batch to stop;
// once the files under way are finished the program ends as one that Ctrl-C ended does.

#include "cli/Interruption.h"

#include <atomic>
#include <windows.h>

namespace kestrane::cli {

namespace {

std::atomic<bool> caught{false};

// The exit status of a process that Ctrl-C ended.
constexpr UINT EndedByControlC = 0xC000013AU;

// Closing the window, logging off and shutting down end the process as soon as the handler
// returns, and after five seconds whatever it does: the handler waits for the files under way
// meanwhile, a little less than that, and the batch ends the process itself once they are done.
constexpr DWORD WaitBeforeTheSystemEnds = 4500;

// Standard input may wait for a writer for ever: every read of it is called off, the one under
// way and, until the program ends, any that starts after, as a copy of it may be between two.
// Not when it is the very handle output goes to, whose lines are still to be written.
DWORD WINAPI CancelReadsOfStandardInput(void*) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == GetStdHandle(STD_OUTPUT_HANDLE) || input == GetStdHandle(STD_ERROR_HANDLE))
        return 0;
    for (;;) {
        CancelIoEx(input, nullptr);
        Sleep(50);
    }
}

// No file is started any more, and standard input is read no further.
void Stop() {
    if (caught.exchange(true, std::memory_order_relaxed))
        return;
    if (const HANDLE thread =
            CreateThread(nullptr, 0, CancelReadsOfStandardInput, nullptr, 0, nullptr))
        CloseHandle(thread);
}

BOOL WINAPI NoteControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        Stop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        Stop();
        Sleep(WaitBeforeTheSystemEnds);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void Interruption::Install() {
    SetConsoleCtrlHandler(NoteControl, TRUE);
}

bool Interruption::Requested() {
    return caught.load(std::memory_order_relaxed);
}

void Interruption::EndIfRequested() {
    // Not ExitProcess: the thread the system called the handler on may still be waiting in it,
    // holding the lock of the console's handlers, which the runtime's own ending would wait for.
    if (caught.load(std::memory_order_relaxed))
        TerminateProcess(GetCurrentProcess(), EndedByControlC);
}

} // namespace kestrane::cli
