#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrane::platform {

// Where a file image's bytes are kept: the image object and the memory stream hold one each, or
// share one. Positions are 64-bit, so images of any size are reached through them.
class ByteStore {
public:
    virtual ~ByteStore() = default;

    virtual std::int64_t Size() const = 0;
    // `out` lies within [0, Size()).
    virtual void Read(std::int64_t at, std::span<std::uint8_t> out) = 0;
    // Grows the store when it runs past the end; the bytes in between read as zero.
    virtual void Write(std::int64_t at, std::span<const std::uint8_t> in) = 0;
};

// Bytes in memory. Throws EStreamError when there is no memory for them.
class MemoryBytes final : public ByteStore {
public:
    MemoryBytes() = default;
    explicit MemoryBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    void Read(std::int64_t at, std::span<std::uint8_t> out) override;
    void Write(std::int64_t at, std::span<const std::uint8_t> in) override;

private:
    std::vector<std::uint8_t> bytes_;
};

// A copy in memory of all of `store`'s bytes from `from` on.
std::shared_ptr<MemoryBytes> CopyToMemory(ByteStore& store, std::int64_t from = 0);

} // namespace kestrane::platform
