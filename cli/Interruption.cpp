#include "cli/Interruption.h"

#include <atomic>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace kestrane::cli {

namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

constexpr int Stopping[] = {SIGINT, SIGHUP, SIGTERM};

extern "C" void NoteSignal(int signal) {
    caught.store(signal, std::memory_order_relaxed);
}

void EndBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

// A pipe whose reader has gone reports an error to poll.
bool ReaderGone(int fd) {
    pollfd output{fd, 0, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

} // namespace

void Interruption::Install() {
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : Stopping) {
        // A signal that was ignored when the program started (nohup, a background job) stays so.
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    // A write past the file size limit (`ulimit -f`) then fails with EFBIG, so that only the file
    // that met the limit fails, not every save under way with it.
    sigaction(SIGXFSZ, &action, nullptr);
}

bool Interruption::Requested() {
    return caught.load(std::memory_order_relaxed) != 0;
}

void Interruption::EndIfRequested(bool runFailed) {
    if (const int signal = caught.load(std::memory_order_relaxed); signal != 0)
        EndBy(signal);
    if (runFailed && (ReaderGone(STDOUT_FILENO) || ReaderGone(STDERR_FILENO)))
        EndBy(SIGPIPE);
}

} // namespace kestrane::cli
