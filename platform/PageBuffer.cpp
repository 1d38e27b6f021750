#include "platform/PageBuffer.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <array>
#include <new>

namespace kestrane::platform {

namespace {

constexpr std::size_t PageSize = 4096;
constexpr std::align_val_t PageAlignment{PageSize};

void* AllocatePages(std::size_t size) {
    void* memory = ::operator new[](size, PageAlignment, std::nothrow);
    if (memory == nullptr)
        throw EStreamError();
    return memory;
}

void FreePageBuffer(void* memory) {
    ::operator delete[](memory, PageAlignment);
}

#if defined(__GLIBC__)
// Buffers of one page that this thread let go of, for its next ones. A batch of small files takes
// and frees a few such pages a file; freed and taken anew, each page-aligned one left pieces of
// memory on either side that the memory pool could not give back, and a batch's memory grew with
// its length. Not on Windows: there, now and then, a worker's exit with such a thread's object
// crashed the program (under Wine).
class SparePages {
public:
    ~SparePages() {
        for (std::size_t i = 0; i < count_; ++i)
            FreePageBuffer(pages_[i]);
    }
    void* Take() { return count_ == 0 ? AllocatePages(PageSize) : pages_[--count_]; }
    void Give(void* page) {
        if (count_ == pages_.size())
            FreePageBuffer(page);
        else
            pages_[count_++] = page;
    }

private:
    // As many as one file under way on this thread holds at once.
    std::array<void*, 4> pages_{};
    std::size_t count_ = 0;
};

thread_local SparePages sparePages;

void GiveBackPage(void* page) {
    sparePages.Give(page);
}

#endif

} // namespace

PageBuffer AllocatePageBuffer(std::size_t size) {
#if defined(__GLIBC__)
    if (size <= PageSize)
        return {static_cast<std::uint8_t*>(sparePages.Take()), &GiveBackPage};
#endif
    return {static_cast<std::uint8_t*>(AllocatePages(std::max<std::size_t>(size, 1))),
            &FreePageBuffer};
}

} // namespace kestrane::platform
