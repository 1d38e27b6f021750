#pragma once

#include "platform/FileSystem.h"

#include <cstdint>
#include <span>

namespace kestrane::platform {

// Reads, writes and copies of whole stretches, made of as many calls as the system needs and
// carried on past interruptions.

// Reads `out.size()` bytes from `offset` on, fewer only at the end of the file. Returns how many,
// or -1 with errno set.
ssize_t ReadFully(FileSystem& system, int fd, std::span<std::uint8_t> out, std::int64_t offset);
// Writes all of `in` at `offset`. A write that takes nothing means the disk is full (ENOSPC).
bool WriteFully(FileSystem& system, int fd, std::span<const std::uint8_t> in, std::int64_t offset);
// Copies `size` bytes from `offset` in `from` to the same place in `to`, inside the system where
// it can, else through the program. A source that ends first fails with ENODATA.
bool CopyFully(FileSystem& system, int from, int to, std::int64_t offset, std::int64_t size);
// Whether the first `size` bytes of two open files are the same; `one` is read last.
bool SameContent(FileSystem& system, int one, int other, std::int64_t size);

} // namespace kestrane::platform
