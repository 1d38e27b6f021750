#pragma once

#include "platform/SharedBytes.h"

#include <cstdint>
#include <vector>

namespace kestrane::platform {

enum class SeekOrigin : int { Beginning = 0, Current = 1, End = 2 };

// A growable run of bytes with a position. Positions and counts are 64-bit, so file images of
// any size are reached through them.
//
// A stream can start out sharing bytes it was given (Adopt) instead of copying them; it then
// keeps a private copy only of the chunks that a write actually changes. Reads see the private
// chunks where there are any and the shared bytes elsewhere, so the stream always reads back
// exactly what was written to it.
class TMemoryStream {
public:
    TMemoryStream() = default;

    // Copies min(count, bytes left) bytes and advances the position by as many; never fails.
    std::int64_t Read(void* buffer, std::int64_t count);
    // Overwrites in place and advances the position; grows only when it runs past the end.
    // Throws EStreamError when there is no memory for the bytes.
    std::int64_t Write(const void* buffer, std::int64_t count);
    // Returns the new position; a position before the start becomes 0.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);

    std::int64_t Size() const { return size_; }
    std::int64_t Position() const { return position_; }

    // Only for an empty stream: takes `bytes` as its whole content, without copying them.
    void Adopt(SharedBytes bytes);
    // The bytes from the position to the end, shared without a copy. The stream's later writes
    // do not reach the bytes returned.
    SharedBytes ShareFromPosition();

private:
    bool InShared(std::size_t at) const;
    std::size_t SegmentEnd(std::size_t at, std::size_t end) const;
    void MakeChunkPrivate(std::size_t chunk);
    void EnsureCapacity(std::size_t size);
    void MakeAllPrivate();

    SharedBytes shared_;             // the adopted bytes, where the stream has not written
    PageBuffer private_;             // the stream's own bytes, laid out at their positions
    std::vector<bool> privateChunk_; // for each chunk of shared_, whether private_ holds it
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
};

} // namespace kestrane::platform
