#include "platform/MemoryStream.h"

#include "platform/Exceptions.h"
#include "platform/FileReplace.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrane::platform {

namespace {

// Big enough that a write costs one copy per chunk at most, small enough to stay in cache while
// the rows inside it are rewritten.
constexpr std::size_t ChunkSize = SpillFile::DefaultBlockSize;

// Smaller contents are copied in memory: for them an unnamed file costs more than it saves.
constexpr std::size_t SpillThreshold = std::size_t{1} << 20;

} // namespace

void TMemoryStream::EnsureCapacity(std::size_t size) {
    if (!HasPrivate() && shared_.size >= SpillThreshold && !changesDirectory_.empty())
        spill_ = SpillFile::Create(changesDirectory_, SystemSteps());
    if (spill_) {
        spill_->Grow(size);
        return;
    }
    if (size <= private_.Capacity())
        return;
    // Growing by half again keeps a stream written in small pieces linear in its size.
    std::size_t wanted = std::max(size, private_.Capacity() + private_.Capacity() / 2);
    private_.Grow(wanted);
}

void TMemoryStream::MakeChunkPrivate(std::size_t chunk) {
    const std::size_t begin = chunk * ChunkSize;
    const std::size_t end = std::min(begin + ChunkSize, shared_.size);
    CopyIn(begin, shared_.data + begin, end - begin);
    privateChunk_[chunk] = true;
}

void TMemoryStream::CopyIn(std::size_t at, const std::uint8_t* in, std::size_t count) {
    if (spill_)
        spill_->Write(at, in, count);
    else
        std::memcpy(private_.Data() + at, in, count);
}

void TMemoryStream::CopyOut(std::size_t at, std::uint8_t* out, std::size_t count) {
    if (spill_)
        spill_->Read(at, out, count);
    else
        std::memcpy(out, private_.Data() + at, count);
}

// The shared bytes cover [0, shared_.size); a chunk of them is read from the stream's own bytes
// once it has been copied there. Everything from shared_.size on lives in the stream's own alone.
bool TMemoryStream::InShared(std::size_t at) const {
    return at < shared_.size && !privateChunk_[at / ChunkSize];
}

std::size_t TMemoryStream::SegmentEnd(std::size_t at, std::size_t end) const {
    const std::size_t chunkEnd = (at / ChunkSize + 1) * ChunkSize;
    std::size_t stop = std::min(end, chunkEnd);
    if (at < shared_.size)
        stop = std::min(stop, shared_.size);
    return stop;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || position_ >= size_)
        return 0;
    const auto n = static_cast<std::size_t>(std::min(count, size_ - position_));
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t at = static_cast<std::size_t>(position_);
    const std::size_t end = at + n;
    while (at < end) {
        const std::size_t stop = SegmentEnd(at, end);
        if (InShared(at))
            std::memcpy(out, shared_.data + at, stop - at);
        else
            CopyOut(at, out, stop - at);
        out += stop - at;
        at = stop;
    }
    position_ += static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    if (position_ > std::numeric_limits<std::int64_t>::max() - count)
        throw EStreamError();
    const auto start = static_cast<std::size_t>(position_);
    const std::size_t end = start + static_cast<std::size_t>(count);
    if (end > static_cast<std::size_t>(size_)) {
        EnsureCapacity(end);
        size_ = static_cast<std::int64_t>(end);
    }
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t at = start;
    while (at < end) {
        const std::size_t stop = SegmentEnd(at, end);
        const std::size_t length = stop - at;
        if (InShared(at)) {
            // Writing back the bytes that are already there changes nothing: no copy for it.
            if (std::memcmp(shared_.data + at, in, length) == 0) {
                in += length;
                at = stop;
                continue;
            }
            EnsureCapacity(static_cast<std::size_t>(size_));
            MakeChunkPrivate(at / ChunkSize);
        }
        CopyIn(at, in, length);
        in += length;
        at = stop;
    }
    position_ = static_cast<std::int64_t>(end);
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = 0;
    switch (origin) {
    case SeekOrigin::Beginning:
        base = 0;
        break;
    case SeekOrigin::Current:
        base = position_;
        break;
    case SeekOrigin::End:
        base = size_;
        break;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        target = offset < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    position_ = std::max<std::int64_t>(target, 0);
    return position_;
}

void TMemoryStream::Adopt(SharedBytes bytes, std::string changesDirectory) {
    if (size_ != 0)
        throw Exception("Adopt needs an empty stream");
    shared_ = std::move(bytes);
    changesDirectory_ = std::move(changesDirectory);
    size_ = static_cast<std::int64_t>(shared_.size);
    privateChunk_.assign((shared_.size + ChunkSize - 1) / ChunkSize, false);
}

void TMemoryStream::MakeAllPrivate() {
    for (std::size_t chunk = 0; chunk < privateChunk_.size(); ++chunk) {
        if (!privateChunk_[chunk])
            MakeChunkPrivate(chunk);
    }
}

SharedBytes TMemoryStream::ShareFromPosition() {
    const auto from = static_cast<std::size_t>(std::min(position_, size_));
    if (!HasPrivate()) // never written: the adopted bytes are the content
        return shared_.Tail(from);
    MakeAllPrivate();
    // From here on the stream and its reader share one frozen copy; a later write copies again.
    if (spill_) {
        shared_ = std::move(*spill_).Freeze(static_cast<std::size_t>(size_));
        spill_.reset();
    } else {
        shared_ = std::move(private_).Freeze(static_cast<std::size_t>(size_));
    }
    privateChunk_.assign((shared_.size + ChunkSize - 1) / ChunkSize, false);
    return shared_.Tail(from);
}

} // namespace kestrane::platform
