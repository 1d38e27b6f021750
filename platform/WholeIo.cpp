/*
 * Builds whole transfers out of system calls that may move fewer bytes than asked, by looping
 * until the count is met. Offsets go with the calls, so the loops don't lean on a file's current
 * position. CopyFully lets the system copy and goes over to CopyThroughBuffer, made of ReadFully
 * and WriteFully, where the system cannot; SameContent compares through ReadFully too. The reason
 * for a failed read, write or copy is left in errno.
 */
#include "platform/WholeIo.h"

#include "platform/PageBuffer.h"
#include "platform/RetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrane::platform {

namespace {

constexpr std::size_t Piece = std::size_t{1} << 20;

// Through a buffer of the program's, for systems or file pairs that copy nothing themselves.
bool CopyThroughBuffer(FileSystem& system, int from, int to, std::int64_t offset,
                       std::int64_t size) {
    const PageBuffer buffer = AllocatePageBuffer(Piece);
    while (size > 0) {
        // The last round takes what is left: 2.5 MiB go as 1 MiB, 1 MiB and 512 KiB.
        const auto length = static_cast<std::size_t>(std::min<std::int64_t>(size, Piece));
        const ssize_t got = ReadFully(system, from, {buffer.get(), length}, offset);
        if (got < 0)
            return false;
        // A short count means that the file ended, which sets no errno, so one is set here. It is
        // the same code as in CopyFully's own loop, so both ways of copying fail alike.
        if (static_cast<std::size_t>(got) != length) {
            errno = ENODATA;
            return false;
        }
        if (!WriteFully(system, to, {buffer.get(), length}, offset))
            return false;
        offset += static_cast<std::int64_t>(length);
        size -= static_cast<std::int64_t>(length);
    }
    return true;
}

} // namespace

ssize_t ReadFully(FileSystem& system, int fd, std::span<std::uint8_t> out, std::int64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Pointer, count and offset all come from done, which moves on after a successful call, so
        // a call repeated after an interruption asks for the same bytes.
        const ssize_t got = RetryOnInterrupt([&] {
            return system.ReadAt(fd, out.data() + done, out.size() - done,
                                 offset + static_cast<std::int64_t>(done));
        });
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFully(FileSystem& system, int fd, std::span<const std::uint8_t> in, std::int64_t offset) {
    std::size_t done = 0;
    while (done < in.size()) {
        const ssize_t written = RetryOnInterrupt([&] {
            return system.WriteAt(fd, in.data() + done, in.size() - done,
                                  offset + static_cast<std::int64_t>(done));
        });
        if (written < 0)
            return false;
        // Without this exit a write of 0 bytes would leave done where it is and the loop would not
        // end.
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool CopyFully(FileSystem& system, int from, int to, std::int64_t offset, std::int64_t size) {
    if (!system.Can().kernelCopy)
        return CopyThroughBuffer(system, from, to, offset, size);
    while (size > 0) {
        const ssize_t copied = RetryOnInterrupt([&] {
            return system.CopyRange(from, offset, to, offset, static_cast<std::size_t>(size));
        });
        // Offset and size have already moved past what earlier rounds copied, so a change to the
        // buffer here continues from that point and copies nothing twice.
        if (copied < 0) {
            // Not between these two files, or not for this process: the program copies instead.
            if (SystemCannot(errno))
                return CopyThroughBuffer(system, from, to, offset, size);
            return false;
        }
        if (copied == 0) { // the source ends before the bytes asked for
            errno = ENODATA;
            return false;
        }
        offset += copied;
        size -= copied;
    }
    return true;
}

bool SameContent(FileSystem& system, int one, int other, std::int64_t size) {
    const PageBuffer mine = AllocatePageBuffer(Piece);
    const PageBuffer theirs = AllocatePageBuffer(Piece);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(Piece)) {
        const auto length = static_cast<std::size_t>(
            std::min<std::int64_t>(size - at, static_cast<std::int64_t>(Piece)));
        // A failed or short read counts as a difference, so false can also mean that one of the
        // files could not be read to size bytes. What lies beyond size is not compared.
        if (ReadFully(system, other, {theirs.get(), length}, at) != static_cast<ssize_t>(length) ||
            ReadFully(system, one, {mine.get(), length}, at) != static_cast<ssize_t>(length) ||
            std::memcmp(mine.get(), theirs.get(), length) != 0)
            return false;
    }
    return true;
}

} // namespace kestrane::platform
