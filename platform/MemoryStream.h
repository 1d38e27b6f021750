#pragma once

#include "platform/ByteStore.h"

#include <cstdint>
#include <memory>

namespace kestrane::platform {

enum class SeekOrigin : int { Beginning = 0, Current = 1, End = 2 };

// A run of bytes with a position. Positions and counts are 64-bit, so file images of any size
// are reached through them. The bytes are in memory, or in whatever store the stream was given
// to start from (Adopt); an image object may share them (Share), and a write after that leaves
// what was shared as it was.
class TMemoryStream {
public:
    TMemoryStream() = default;

    // Copies min(count, bytes left) bytes and advances the position by as many. Throws only
    // where the store's own source fails (a file changed by another program meanwhile).
    std::int64_t Read(void* buffer, std::int64_t count);
    // Overwrites in place and advances the position; grows only when it runs past the end.
    // Throws EStreamError when there is no memory for the bytes.
    std::int64_t Write(const void* buffer, std::int64_t count);
    // Hands the next min(count, bytes left) bytes to `view` where they are kept (ByteStore::View)
    // and advances the position past them, as Read does. Returns how many.
    std::int64_t View(std::int64_t count, ViewBytes view);
    // The same, the parts looked at by up to `threads` threads at once (ByteStore::ViewInParallel),
    // each part with its position in the stream.
    std::int64_t ViewInParallel(std::int64_t count, unsigned threads, ViewPart view);
    // The same for `change`, which rewrites them in place (ByteStore::Change), as Write does:
    // what was shared stays as it was. Never grows the stream.
    std::int64_t Change(std::int64_t count, ChangeBytes change);
    // The same, the parts changed by up to `threads` threads at once
    // (ByteStore::ChangeInParallel), each part with its position in the stream.
    std::int64_t ChangeInParallel(std::int64_t count, unsigned threads, ChangePart change);
    // Returns the new position; a position before the start becomes 0.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);

    std::int64_t Size() const { return store_ ? store_->Size() : 0; }
    std::int64_t Position() const { return position_; }

    // Only for an empty stream: `store` becomes its content.
    void Adopt(std::shared_ptr<ByteStore> store);
    // The stream's content, from now on shared with whoever takes it.
    std::shared_ptr<ByteStore> Share();

private:
    // How many bytes from the position a change may rewrite, the content made the stream's own
    // first when it is shared.
    std::int64_t ToChange(std::int64_t count);

    std::shared_ptr<ByteStore> store_;
    bool shared_ = false;
    std::int64_t position_ = 0;
};

} // namespace kestrane::platform
