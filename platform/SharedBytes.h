#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrane::platform {

class UnnamedFile;

// A read-only run of bytes whose storage is kept alive by `owner`: a read-only mapping of a file,
// or the memory or unnamed file that a stream filled and then handed on. The image object and a
// memory stream share such runs instead of copying them; a stream copies only what it writes to
// (TMemoryStream).
struct SharedBytes {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // Set when the run is the whole content of a file that has no name yet, so that a save can
    // name that file instead of writing the bytes again.
    std::shared_ptr<UnnamedFile> file;

    bool Empty() const { return size == 0; }
    SharedBytes Tail(std::size_t from) const {
        if (from >= size)
            return {};
        if (from == 0)
            return *this;
        return {owner, data + from, size - from, nullptr};
    }
};

// Private, writable memory for byte images. Large blocks are mappings of their own: untouched
// pages cost nothing, big blocks ask for huge pages so that first touching them is cheap, and they
// grow without copying where the system can move the mapping. Small blocks come from the heap.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t capacity); // throws EStreamError when there is no memory
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();

    std::uint8_t* Data() const { return data_; }
    std::size_t Capacity() const { return capacity_; }
    // Keeps the first Capacity() bytes; new bytes read as zero.
    void Grow(std::size_t capacity);

    // Hands the first `size` bytes on as shared, read-only bytes; the buffer is empty afterwards.
    SharedBytes Freeze(std::size_t size) &&;

private:
    static void Release(std::uint8_t* data, std::size_t capacity, bool mapped);

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false; // a mapping of its own, else a heap block
};

} // namespace kestrane::platform
