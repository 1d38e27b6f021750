#pragma once

#include "platform/SharedBytes.h"
#include "platform/SpillFile.h"

#include <cstdint>
#include <memory>
#include <string>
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
//
// Told the directory of the file that its content is to replace, a stream keeps the chunks of a
// large content that it copies in an unnamed file there (SpillFile) rather than in memory: shared
// on, that copy is already the new file, and saving it only gives it its name.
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
    // `changesDirectory`, when given, is where the stream may keep the chunks it copies.
    void Adopt(SharedBytes bytes, std::string changesDirectory = {});
    // The bytes from the position to the end, shared without a copy. The stream's later writes
    // do not reach the bytes returned.
    SharedBytes ShareFromPosition();

private:
    bool InShared(std::size_t at) const;
    std::size_t SegmentEnd(std::size_t at, std::size_t end) const;
    void MakeChunkPrivate(std::size_t chunk);
    void EnsureCapacity(std::size_t size);
    void MakeAllPrivate();
    void CopyIn(std::size_t at, const std::uint8_t* in, std::size_t count);
    void CopyOut(std::size_t at, std::uint8_t* out, std::size_t count);
    bool HasPrivate() const { return spill_ || private_.Data() != nullptr; }

    SharedBytes shared_;           // the adopted bytes, where the stream has not written
    std::string changesDirectory_; // where a spill file may be made, if anywhere
    // The stream's own bytes, laid out at their positions: in memory, or in a spill file.
    PageBuffer private_;
    std::unique_ptr<SpillFile> spill_;
    std::vector<bool> privateChunk_; // for each chunk of shared_, whether private_ holds it
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
};

} // namespace kestrane::platform
