#include "platform/PageBuffer.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <new>

namespace kestrane::platform {

namespace {

constexpr std::align_val_t PageAlignment{4096};

void FreePageBuffer(void* memory) {
    ::operator delete[](memory, PageAlignment);
}

} // namespace

PageBuffer AllocatePageBuffer(std::size_t size) {
    void* memory = ::operator new[](std::max<std::size_t>(size, 1), PageAlignment, std::nothrow);
    if (memory == nullptr)
        throw EStreamError();
    return {static_cast<std::uint8_t*>(memory), &FreePageBuffer};
}

} // namespace kestrane::platform
