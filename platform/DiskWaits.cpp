#include "platform/DiskWaits.h"

#include <cerrno>

namespace kestrane::platform {

namespace {

thread_local DiskWaits* heardBy = nullptr;

} // namespace

WaitsHeardBy::WaitsHeardBy(DiskWaits& waits) : before_(heardBy) {
    heardBy = &waits;
}

WaitsHeardBy::~WaitsHeardBy() {
    heardBy = before_;
}

DiskWait::DiskWait() : waits_(heardBy), start_(std::chrono::steady_clock::now()) {
    if (waits_ != nullptr)
        waits_->Waiting();
}

DiskWait::~DiskWait() {
    if (waits_ == nullptr)
        return;
    // The listener may take a lock and wait for it; the caller still reads the flush's errno.
    const int error = errno;
    waits_->Waited(std::chrono::steady_clock::now() - start_);
    errno = error;
}

int FlushToDisk(FileSystem& system, int fd) {
    const DiskWait wait;
    return system.Flush(fd);
}

} // namespace kestrane::platform
