#include "platform/SharedBytes.h"

#include "platform/Exceptions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kestrane::platform {

namespace {

constexpr std::size_t HugePageSize = std::size_t{2} << 20;

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t RoundUp(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Big blocks start on a huge-page boundary, so that the whole block can be backed by huge pages:
// first touching 256 MiB in 4 KiB pages costs several times more than copying it.
std::uint8_t* MapAnonymous(std::size_t capacity) {
    const bool huge = capacity >= HugePageSize;
    const std::size_t request = huge ? capacity + HugePageSize : capacity;
    void* block = mmap(nullptr, request, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw EStreamError();
    auto* start = static_cast<std::uint8_t*>(block);
    if (!huge)
        return start;
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    auto* aligned = reinterpret_cast<std::uint8_t*>(RoundUp(address, HugePageSize));
    const std::size_t head = static_cast<std::size_t>(aligned - start);
    if (head != 0)
        munmap(start, head);
    const std::size_t tail = request - head - capacity;
    if (tail != 0)
        munmap(aligned + capacity, tail);
    madvise(aligned, capacity, MADV_HUGEPAGE);
    return aligned;
}

} // namespace

PageBuffer::PageBuffer(std::size_t capacity) {
    if (capacity == 0)
        return;
    capacity_ = RoundUp(capacity, capacity >= HugePageSize ? HugePageSize : PageSize());
    data_ = MapAnonymous(capacity_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr)
            munmap(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

PageBuffer::~PageBuffer() {
    if (data_ != nullptr)
        munmap(data_, capacity_);
}

void PageBuffer::Grow(std::size_t capacity) {
    if (capacity <= capacity_)
        return;
    if (data_ == nullptr) {
        *this = PageBuffer(capacity);
        return;
    }
    const std::size_t rounded =
        RoundUp(capacity, capacity >= HugePageSize ? HugePageSize : PageSize());
    void* moved = mremap(data_, capacity_, rounded, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED)
        throw EStreamError();
    data_ = static_cast<std::uint8_t*>(moved);
    capacity_ = rounded;
    if (capacity_ >= HugePageSize)
        madvise(data_, capacity_, MADV_HUGEPAGE);
}

SharedBytes PageBuffer::Freeze(std::size_t size) && {
    if (data_ == nullptr || size == 0)
        return {};
    const std::size_t capacity = std::exchange(capacity_, 0);
    std::uint8_t* data = std::exchange(data_, nullptr);
    // The shared_ptr may fail to allocate its control block; the deleter still runs then.
    std::shared_ptr<const void> owner(data, [capacity](const void* block) {
        munmap(const_cast<void*>(block), capacity);
    });
    return {std::move(owner), data, size};
}

} // namespace kestrane::platform
