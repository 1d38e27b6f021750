/*
 * Keeps a position in a byte store and moves it past what each read, write, view or change covers.
 * Reads, views and changes are cut off at the end of the bytes, while a write may start or run
 * past it. Share hands out the store itself and marks it shared; the first write or change after
 * that works on a private copy, so the bytes handed out stay as they were.
 */
#include "platform/MemoryStream.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <limits>

namespace kestrane::platform {

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || position_ >= Size())
        return 0;
    const std::int64_t n = std::min(count, Size() - position_);
    store_->Read(position_, {static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(n)});
    position_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    // Compared by subtraction, as the sum itself could overflow. Checked before the store is made
    // or copied, so a refused write leaves the stream as it was.
    if (position_ > std::numeric_limits<std::int64_t>::max() - count)
        throw EStreamError();
    if (!store_)
        store_ = std::make_shared<MemoryBytes>();
    else if (shared_)
        store_ = CopyToMemory(*store_); // what was handed on stays as it was
    shared_ = false;
    store_->Write(position_,
                  {static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count)});
    position_ += count;
    return count;
}

std::int64_t TMemoryStream::View(std::int64_t count, ViewBytes view) {
    if (count <= 0 || position_ >= Size())
        return 0;
    const std::int64_t n = std::min(count, Size() - position_);
    store_->View(position_, static_cast<std::size_t>(n), view);
    position_ += n;
    return n;
}

std::int64_t TMemoryStream::ViewInParallel(std::int64_t count, unsigned threads, ViewPart view) {
    if (count <= 0 || position_ >= Size())
        return 0;
    const std::int64_t n = std::min(count, Size() - position_);
    store_->ViewInParallel(position_, static_cast<std::size_t>(n), threads, view);
    position_ += n;
    return n;
}

// Readies the bytes at the position for changing in place and tells how many there are: with 10
// bytes, position 8 and count 5, it is 2. With nothing to change, a shared store is not copied.
// The position is left for the caller to move.
std::int64_t TMemoryStream::ToChange(std::int64_t count) {
    if (count <= 0 || position_ >= Size())
        return 0;
    if (shared_) {
        store_ = CopyToMemory(*store_);
        shared_ = false;
    }
    return std::min(count, Size() - position_);
}

std::int64_t TMemoryStream::Change(std::int64_t count, ChangeBytes change) {
    const std::int64_t n = ToChange(count);
    if (n > 0)
        store_->Change(position_, static_cast<std::size_t>(n), change);
    position_ += n;
    return n;
}

std::int64_t TMemoryStream::ChangeInParallel(std::int64_t count, unsigned threads,
                                             ChangePart change) {
    const std::int64_t n = ToChange(count);
    if (n > 0)
        store_->ChangeInParallel(position_, static_cast<std::size_t>(n), threads, change);
    position_ += n;
    return n;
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
        base = Size();
        break;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        target = offset < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    // Before the start becomes the start: 15 back from the end of 10 bytes gives -5, so 0. Past
    // the end is kept.
    position_ = std::max<std::int64_t>(target, 0);
    return position_;
}

void TMemoryStream::Adopt(std::shared_ptr<ByteStore> store) {
    if (Size() != 0)
        throw Exception("Adopt needs an empty stream");
    store_ = std::move(store);
    // Later writes go straight into the adopted store, without a copy, until Share is called.
    shared_ = false;
}

std::shared_ptr<ByteStore> TMemoryStream::Share() {
    if (!store_)
        store_ = std::make_shared<MemoryBytes>();
    shared_ = true;
    return store_;
}

} // namespace kestrane::platform
