#pragma once

#include "platform/FileSystem.h"

#include <chrono>

namespace kestrane::platform {

// What a thread does while a flush keeps it waiting for the disk: a batch lets another file have
// its turn at the processors meanwhile, so that the flushes of many files reach the disk together
// (a journaling file system commits them at once). Kept apart from FileSystem, which makes calls
// and nothing else; a save's flushes are made through FlushToDisk, which tells the listener.
class DiskWaits {
public:
    virtual ~DiskWaits() = default;
    // Before the calling thread waits for a flush.
    virtual void Waiting() = 0;
    // Once it has, with how long that took.
    virtual void Waited(std::chrono::steady_clock::duration took) = 0;
};

// Makes `waits` hear of the calling thread's waits for the disk as long as it lives. Per thread, so
// that the save, which knows nothing of batches, need not carry it; the thread that made it ends
// it.
class WaitsHeardBy {
public:
    explicit WaitsHeardBy(DiskWaits& waits);
    WaitsHeardBy(const WaitsHeardBy&) = delete;
    WaitsHeardBy& operator=(const WaitsHeardBy&) = delete;
    ~WaitsHeardBy();

private:
    DiskWaits* before_;
};

// One wait for the disk, from its making to its end, told to the calling thread's listener if it
// has one.
class DiskWait {
public:
    DiskWait();
    DiskWait(const DiskWait&) = delete;
    DiskWait& operator=(const DiskWait&) = delete;
    ~DiskWait();

private:
    DiskWaits* waits_;
    std::chrono::steady_clock::time_point start_;
};

// `system.Flush(fd)` as one such wait; errno is what the flush left.
int FlushToDisk(FileSystem& system, int fd);

} // namespace kestrane::platform
