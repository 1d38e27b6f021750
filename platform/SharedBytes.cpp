#include "platform/SharedBytes.h"

#include "platform/Exceptions.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace kestrane::platform {

namespace {

constexpr std::size_t HugePageSize = std::size_t{2} << 20;

// Smaller blocks come from the heap: a batch of small files then reuses the same memory file after
// file instead of mapping, first touching and unmapping fresh pages for each, which costs far more
// than the work on such a file and makes parallel workers wait on each other.
constexpr std::size_t MappedBlockSize = std::size_t{1} << 20;

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t RoundUp(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Big blocks start on a huge-page boundary, so that all of the block but its last partial huge
// page can be backed by huge pages: first touching 256 MiB in 4 KiB pages costs several times
// more than copying it. The partial tail keeps small pages, so it costs no more than it holds.
std::uint8_t* MapAnonymous(std::size_t capacity) {
    const bool huge = capacity >= HugePageSize;
    const std::size_t request = huge ? capacity + HugePageSize : capacity;
    void* block =
        mmap(nullptr, request, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
    madvise(aligned, capacity / HugePageSize * HugePageSize, MADV_HUGEPAGE);
    return aligned;
}

} // namespace

PageBuffer::PageBuffer(std::size_t capacity) {
    if (capacity == 0)
        return;
    if (capacity < MappedBlockSize) {
        data_ = static_cast<std::uint8_t*>(std::calloc(capacity, 1));
        if (data_ == nullptr)
            throw EStreamError();
        capacity_ = capacity;
        return;
    }
    capacity_ = RoundUp(capacity, PageSize());
    data_ = MapAnonymous(capacity_);
    mapped_ = true;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        Release(data_, capacity_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

PageBuffer::~PageBuffer() {
    Release(data_, capacity_, mapped_);
}

void PageBuffer::Release(std::uint8_t* data, std::size_t capacity, bool mapped) {
    if (data == nullptr)
        return;
    if (mapped)
        munmap(data, capacity);
    else
        std::free(data);
}

void PageBuffer::Grow(std::size_t capacity) {
    if (capacity <= capacity_)
        return;
    if (data_ == nullptr) {
        *this = PageBuffer(capacity);
        return;
    }
    if (!mapped_) {
        if (capacity < MappedBlockSize) {
            void* moved = std::realloc(data_, capacity);
            if (moved == nullptr)
                throw EStreamError();
            data_ = static_cast<std::uint8_t*>(moved);
            std::memset(data_ + capacity_, 0, capacity - capacity_);
            capacity_ = capacity;
            return;
        }
        PageBuffer bigger(capacity);
        std::memcpy(bigger.data_, data_, capacity_);
        *this = std::move(bigger);
        return;
    }
    const std::size_t rounded = RoundUp(capacity, PageSize());
    void* moved = mremap(data_, capacity_, rounded, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED)
        throw EStreamError();
    data_ = static_cast<std::uint8_t*>(moved);
    capacity_ = rounded;
    if (capacity_ >= HugePageSize)
        madvise(data_, capacity_ / HugePageSize * HugePageSize, MADV_HUGEPAGE);
}

SharedBytes PageBuffer::Freeze(std::size_t size) && {
    if (data_ == nullptr || size == 0)
        return {};
    const std::size_t capacity = std::exchange(capacity_, 0);
    const bool mapped = std::exchange(mapped_, false);
    std::uint8_t* data = std::exchange(data_, nullptr);
    // The shared_ptr may fail to allocate its control block; the deleter still runs then.
    std::shared_ptr<const void> owner(data, [capacity, mapped](const void* block) {
        Release(static_cast<std::uint8_t*>(const_cast<void*>(block)), capacity, mapped);
    });
    return {std::move(owner), data, size, nullptr};
}

} // namespace kestrane::platform
