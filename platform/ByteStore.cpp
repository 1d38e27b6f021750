/*
 * Supplies the one-threaded forms of the parallel view and change, built on View and Change, and a
 * store that keeps its bytes in memory. Running out of memory while growing or copying such a
 * store surfaces as EStreamError.
 */
#include "platform/ByteStore.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrane::platform {

// Every piece is reported as part 0, and `at` moves on by the piece's size, so the callback gets
// each piece's own offset.
void ByteStore::ViewInParallel(std::int64_t at, std::size_t size, unsigned, ViewPart view) {
    View(at, size, [&](std::span<const std::uint8_t> piece) {
        view(0, at, piece);
        at += static_cast<std::int64_t>(piece.size());
    });
}

void ByteStore::ChangeInParallel(std::int64_t at, std::size_t size, unsigned, ChangePart change) {
    Change(at, size, [&](std::span<std::uint8_t> piece) {
        const bool changed = change(0, at, piece);
        at += static_cast<std::int64_t>(piece.size());
        return changed;
    });
}

// The caller keeps the range within the stored bytes.
void MemoryBytes::Read(std::int64_t at, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), bytes_.data() + at, out.size());
}

void MemoryBytes::Write(std::int64_t at, std::span<const std::uint8_t> in) {
    if (in.empty())
        return;
    const auto end = static_cast<std::size_t>(at) + in.size();
    try {
        // With a capacity of 1000, an end of 1001 reserves 1500 and an end of 4000 reserves 4000.
        // Growth comes before the copy, so a failed one leaves the old bytes as they were.
        if (end > bytes_.size()) {
            // Growing by half again keeps a stream written in small pieces linear in its size.
            if (end > bytes_.capacity())
                bytes_.reserve(std::max(end, bytes_.capacity() + bytes_.capacity() / 2));
            bytes_.resize(end);
        }
    } catch (const std::bad_alloc&) {
        throw EStreamError();
    } catch (const std::length_error&) {
        throw EStreamError();
    }
    std::memcpy(bytes_.data() + at, in.data(), in.size());
}

std::shared_ptr<MemoryBytes> CopyToMemory(ByteStore& store, std::int64_t from) {
    // A start past the end gives an empty store: size 10 from 12 is -2, raised to 0.
    const std::int64_t size = std::max<std::int64_t>(store.Size() - from, 0);
    try {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (size > 0)
            store.Read(from, bytes);
        return std::make_shared<MemoryBytes>(std::move(bytes));
    } catch (const std::bad_alloc&) {
        throw EStreamError();
    }
}

} // namespace kestrane::platform
