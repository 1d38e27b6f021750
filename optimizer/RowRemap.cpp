#include "optimizer/RowRemap.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrane::optimizer {

namespace {

// A part smaller than this costs more to hand to a helper than to remap.
constexpr std::size_t SmallestPart = std::size_t{64} << 10;
// Parts begin on cache lines, so that no two threads write the same one.
constexpr std::size_t PartAlignment = 64;

// The pixels among `bytes`, which begin `at` bytes into the rows, remapped row by row.
bool RemapStretch(const RowShape& shape, const IndexMap& map, bool countBeyond,
                  std::int64_t tableEntries, std::int64_t at, std::span<std::uint8_t> bytes,
                  std::int64_t& beyond) {
    bool changed = false;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::int64_t inRow = (at + static_cast<std::int64_t>(i)) % shape.rowSize;
        const std::size_t rowLeft =
            std::min(bytes.size() - i, static_cast<std::size_t>(shape.rowSize - inRow));
        if (inRow < shape.width) {
            const std::span<std::uint8_t> pixels =
                bytes.subspan(i, std::min(static_cast<std::size_t>(shape.width - inRow), rowLeft));
            // Pixels beyond the table are counted only where there are any, which is seldom.
            if (countBeyond)
                beyond += std::count_if(pixels.begin(), pixels.end(),
                                        [&](std::uint8_t index) { return index >= tableEntries; });
            if (RemapRow(pixels, map))
                changed = true;
        }
        i += rowLeft;
    }
    return changed;
}

} // namespace

// The helper threads. Each waits for the next stretch, remaps its own part of it and says so; the
// calling thread remaps the first part meanwhile and waits for the others.
class RowRemapper::Crew {
public:
    Crew(const RowRemapper& owner, unsigned helpers) : owner_(owner), parts_(helpers) {
        try {
            for (unsigned i = 0; i < helpers; ++i)
                threads_.emplace_back([this, i] { Run(i); });
        } catch (const std::system_error&) {
            // Fewer helpers, not a failed save.
        }
    }

    ~Crew() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    unsigned Size() const { return static_cast<unsigned>(threads_.size()); }

    bool Remap(std::int64_t at, std::span<std::uint8_t> bytes, std::int64_t& beyond) {
        const std::size_t parts =
            std::clamp<std::size_t>(bytes.size() / SmallestPart, 1, threads_.size() + 1);
        if (parts == 1)
            return Stretch(at, bytes, beyond);
        const std::size_t step =
            (bytes.size() / parts + PartAlignment - 1) / PartAlignment * PartAlignment;
        {
            const std::lock_guard lock(mutex_);
            // Helper k takes part k + 1, the last part running to the end; helpers beyond the
            // parts get none.
            for (std::size_t k = 0; k < threads_.size(); ++k) {
                const std::size_t part = k + 1;
                const std::size_t start = std::min(bytes.size(), part * step);
                const std::size_t end =
                    part + 1 < parts ? std::min(bytes.size(), (part + 1) * step) : bytes.size();
                parts_[k].at = at + static_cast<std::int64_t>(start);
                parts_[k].bytes =
                    part < parts ? bytes.subspan(start, end - start) : std::span<std::uint8_t>();
            }
            pending_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        bool changed = Stretch(at, bytes.first(std::min(step, bytes.size())), beyond);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        for (std::size_t k = 0; k < threads_.size(); ++k) {
            changed = parts_[k].changed || changed;
            beyond += parts_[k].beyond;
        }
        return changed;
    }

private:
    struct Part {
        std::int64_t at = 0;
        std::span<std::uint8_t> bytes;
        bool changed = false;
        std::int64_t beyond = 0;
    };

    bool Stretch(std::int64_t at, std::span<std::uint8_t> bytes, std::int64_t& beyond) const {
        return RemapStretch(owner_.shape_, owner_.map_, owner_.countBeyond_, owner_.tableEntries_,
                            at, bytes, beyond);
    }

    void Run(std::size_t index) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            Part& part = parts_[index];
            lock.unlock();
            part.beyond = 0;
            part.changed = !part.bytes.empty() && Stretch(part.at, part.bytes, part.beyond);
            lock.lock();
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    const RowRemapper& owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<Part> parts_; // one per helper; written by the caller only while they wait
    std::uint64_t generation_ = 0;
    std::size_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_; // last: they start once everything above is there
};

RowRemapper::RowRemapper(RowShape shape, const IndexMap& map, bool countBeyond,
                         std::int64_t tableEntries, unsigned helpers)
    : shape_(shape), map_(map), countBeyond_(countBeyond), tableEntries_(tableEntries) {
    if (helpers > 0)
        crew_ = std::make_unique<Crew>(*this, helpers);
}

RowRemapper::~RowRemapper() = default;

unsigned RowRemapper::Helpers() const {
    return crew_ ? crew_->Size() : 0;
}

bool RowRemapper::Remap(std::int64_t at, std::span<std::uint8_t> bytes) {
    if (crew_ && crew_->Size() > 0)
        return crew_->Remap(at, bytes, beyond_);
    return RemapStretch(shape_, map_, countBeyond_, tableEntries_, at, bytes, beyond_);
}

} // namespace kestrane::optimizer
