#pragma once

// A save's in-place write cut off part way, as by a disk that fails under it.

#include "tests/support/ScriptedFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace kestrane::testing {

// The system's file system, but the picture, opened to be written in place, takes only the first
// half of what is written into it, and then fails. It can also act as if the user could make no
// file beside the picture (the copy then goes to the cache), or give a new file no permission bits
// (the save then writes in place).
class FailingInPlace : public ScriptedFileSystem {
public:
    bool noFileBeside = false;
    bool noModeForNewFile = false;
    std::string picture; // its name in its directory

    FailingInPlace() {
        before = [this](const std::string& call, std::size_t) -> std::optional<int> {
            if (call == "CreateUnnamed" && noFileBeside && !refusedBeside_) {
                refusedBeside_ = true;
                return EACCES;
            }
            if (call == "ChangeMode" && noModeForNewFile)
                return EPERM;
            return std::nullopt;
        };
    }

    int OpenAt(int directory, const std::string& name, int flags, mode_t mode) override {
        // Where the system makes no unnamed files, the new version is made under its pending name.
        if (noFileBeside && !refusedBeside_ && (flags & O_CREAT) != 0 &&
            name.rfind(".kestrane-new-", 0) == 0) {
            refusedBeside_ = true;
            errno = EACCES;
            return -1;
        }
        const int fd = ScriptedFileSystem::OpenAt(directory, name, flags, mode);
        if (fd >= 0 && (flags & O_ACCMODE) == O_WRONLY && name == picture)
            inPlace_ = fd;
        return fd;
    }
    ssize_t WriteAt(int fd, const void* data, std::size_t size, std::int64_t offset) override {
        if (fd != inPlace_)
            return ScriptedFileSystem::WriteAt(fd, data, size, offset);
        return Half([&](std::size_t n) { return ScriptedFileSystem::WriteAt(fd, data, n, offset); },
                    size);
    }
    ssize_t CopyRange(int from, std::int64_t fromOffset, int to, std::int64_t toOffset,
                      std::size_t size) override {
        if (to != inPlace_)
            return ScriptedFileSystem::CopyRange(from, fromOffset, to, toOffset, size);
        return Half(
            [&](std::size_t n) {
                return ScriptedFileSystem::CopyRange(from, fromOffset, to, toOffset, n);
            },
            size);
    }

private:
    template <typename Write> ssize_t Half(Write write, std::size_t size) {
        if (halfWritten_) {
            errno = EIO;
            return -1;
        }
        const ssize_t written = write(size / 2);
        halfWritten_ = written > 0;
        return written;
    }

    int inPlace_ = -1;
    bool halfWritten_ = false;
    bool refusedBeside_ = false;
};

} // namespace kestrane::testing
