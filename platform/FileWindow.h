#pragma once

#include "platform/ByteStore.h"
#include "platform/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrane::platform {

// A stretch of a file open for writing, mapped into memory, so that several threads can fill it at
// once (the system serializes writes to one file, not faults on its pages). The system signals a
// page it cannot give the file, on a full disk or past a quota, with SIGBUS where the page is
// touched by the program, which would end it: while a window is being worked on (Guarded), such a
// page gets memory of the program's own instead, and the work is said to have failed. (The system
// itself, copying into the window, fails with EFAULT instead.)
class FileWindow {
public:
    // Nothing (Mapped() false) where the system maps no such stretch; `offset` is a multiple of
    // the page size, and the file reaches at least to the stretch's end.
    FileWindow(FileSystem& system, int fd, std::int64_t offset, std::size_t size);
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    bool Mapped() const { return bytes_ != nullptr; }
    std::uint8_t* Bytes() const { return bytes_; }

    // Runs `work` on the window's bytes. False when a page written could not be given to the
    // file: the bytes written there are lost.
    bool Guarded(FunctionRef<void()> work);

private:
    FileSystem& system_;
    std::uint8_t* bytes_ = nullptr;
    std::size_t mapped_ = 0; // the size rounded up to whole pages
};

} // namespace kestrane::platform
