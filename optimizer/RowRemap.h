#pragma once

// The rewriting of a picture's stored rows, a stretch at a time, by the calling thread alone or
// with helper threads that each take a part of every stretch.

#include "optimizer/Palette.h"

#include <cstdint>
#include <memory>
#include <span>

namespace kestrane::optimizer {

// Processors that the files under way leave free, which one file may borrow for a while: a batch
// of small files uses them for files, one large picture for parts of its rows.
class SpareCores {
public:
    virtual ~SpareCores() = default;
    // As many as are free now, up to `most`; never waits.
    virtual unsigned Take(unsigned most) = 0;
    virtual void Give(unsigned count) = 0;
};

// How the rows are stored: `rowSize` bytes each, of which the first `width` are pixels and the
// rest padding.
struct RowShape {
    std::int64_t width;
    std::int64_t rowSize;
};

// Remaps the pixels of stretches of the rows through `map`, their padding as it was, and counts
// the pixels at or above `tableEntries` when asked (countBeyond). With helpers, each stretch is cut
// into parts that they remap at the same time as the calling thread; the bytes are the same as
// without, as every byte is mapped on its own.
class RowRemapper {
public:
    // Starts up to `helpers` threads, fewer when the system starts no more.
    RowRemapper(RowShape shape, const IndexMap& map, bool countBeyond, std::int64_t tableEntries,
                unsigned helpers);
    ~RowRemapper();
    RowRemapper(const RowRemapper&) = delete;
    RowRemapper& operator=(const RowRemapper&) = delete;

    // `bytes` begin `at` bytes after the first row's start. Returns whether any byte changed.
    bool Remap(std::int64_t at, std::span<std::uint8_t> bytes);
    std::int64_t PixelsBeyondTable() const { return beyond_; }
    unsigned Helpers() const;

private:
    class Crew;

    RowShape shape_;
    const IndexMap& map_;
    bool countBeyond_;
    std::int64_t tableEntries_;
    std::int64_t beyond_ = 0;
    std::unique_ptr<Crew> crew_;
};

} // namespace kestrane::optimizer
