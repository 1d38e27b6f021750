#include "platform/FileWindow.h"

#include <atomic>
#include <cerrno>

#if !defined(_WIN32)
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kestrane::platform {

#if !defined(_WIN32)

namespace {

// The window being worked on by this thread, while it is.
struct Guard {
    std::uintptr_t begin;
    std::uintptr_t end; // of the mapping: whole pages
    volatile std::sig_atomic_t failed;
};

thread_local Guard* guarded = nullptr;
struct sigaction previousBusHandler;
std::size_t pageSize = 4096;

// A page of a window being worked on that the file cannot have gets the program's own memory in its
// place, it and the rest of the window at once; the work then goes on there, and is thrown away.
// A fault anywhere else is none of ours: it ends the program as it would have, or goes to the
// handler there was.
void OnBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    Guard* guard = guarded;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (guard != nullptr && address >= guard->begin && address < guard->end) {
        const std::uintptr_t page = address & ~(pageSize - 1);
        void* own = mmap(reinterpret_cast<void*>(page), guard->end - page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (own != MAP_FAILED) {
            guard->failed = 1;
            errno = savedErrno;
            return;
        }
    }
    if ((previousBusHandler.sa_flags & SA_SIGINFO) != 0 &&
        previousBusHandler.sa_sigaction != nullptr) {
        previousBusHandler.sa_sigaction(signal, info, context);
    } else if (previousBusHandler.sa_handler != SIG_DFL &&
               previousBusHandler.sa_handler != SIG_IGN) {
        previousBusHandler.sa_handler(signal);
    } else {
        // Made again, the access ends the program with the signal, as without this handler.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(SIGBUS, &plain, nullptr);
    }
    errno = savedErrno;
}

bool InstallHandler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        const long size = sysconf(_SC_PAGESIZE);
        if (size > 0)
            pageSize = static_cast<std::size_t>(size);
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGBUS, &action, &previousBusHandler) == 0;
    });
    return installed;
}

} // namespace

FileWindow::FileWindow(FileSystem& system, int fd, std::int64_t offset, std::size_t size)
    : system_(system) {
    if (!InstallHandler() || size == 0 || offset % static_cast<std::int64_t>(pageSize) != 0)
        return;
    mapped_ = (size + pageSize - 1) / pageSize * pageSize;
    bytes_ = static_cast<std::uint8_t*>(system.MapForWriting(fd, offset, mapped_));
}

FileWindow::~FileWindow() {
    if (bytes_ != nullptr)
        system_.Unmap(bytes_, mapped_);
}

bool FileWindow::Guarded(FunctionRef<void()> work) {
    Guard guard{reinterpret_cast<std::uintptr_t>(bytes_),
                reinterpret_cast<std::uintptr_t>(bytes_) + mapped_, 0};
    // Set and cleared on this thread alone, which is where the handler runs.
    struct Scope {
        explicit Scope(Guard* guard) { guarded = guard; }
        ~Scope() { guarded = nullptr; }
    } scope(&guard);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return guard.failed == 0;
}

#else

FileWindow::FileWindow(FileSystem& system, int, std::int64_t, std::size_t) : system_(system) {}

FileWindow::~FileWindow() = default;

bool FileWindow::Guarded(FunctionRef<void()>) {
    return false;
}

#endif

} // namespace kestrane::platform
