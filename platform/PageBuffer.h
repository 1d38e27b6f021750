#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrane::platform {

// Memory for pieces of files: page-aligned, as the system copies fastest into and out of such
// buffers (a source and a target at different offsets into their pages slow the copy down).
using PageBuffer = std::unique_ptr<std::uint8_t, void (*)(void*)>;
// Throws EStreamError when there is no memory.
PageBuffer AllocatePageBuffer(std::size_t size);

} // namespace kestrane::platform
