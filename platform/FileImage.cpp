#include "platform/FileImage.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kestrane::platform {

namespace {

constexpr std::size_t PageSize = 4096;

std::size_t RoundUp(std::int64_t value, std::size_t multiple) {
    return (static_cast<std::size_t>(value) + multiple - 1) / multiple * multiple;
}

} // namespace

FileImage::FileImage(std::shared_ptr<const HeldFile> original, std::size_t blockSize)
    : original_(std::move(original)), size_(original_->Size()) {
    // A small file is one block of its own size: read whole, and little memory for it.
    blockSize_ = std::clamp(RoundUp(size_, PageSize), PageSize, RoundUp(blockSize, PageSize));
    changed_.assign(RoundUp(size_, blockSize_) / blockSize_, false);
}

std::int64_t FileImage::BlockStart(std::int64_t index) const {
    return index * static_cast<std::int64_t>(blockSize_);
}

std::size_t FileImage::BlockLength(std::int64_t index) const {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        size_ - BlockStart(index), 0, static_cast<std::int64_t>(blockSize_)));
}

FileImage::Block& FileImage::Fetch(std::int64_t index) {
    for (Block& block : cache_) {
        if (block.index == index) {
            block.lastUse = ++uses_;
            return block;
        }
    }
    Block& victim = cache_[0].lastUse <= cache_[1].lastUse ? cache_[0] : cache_[1];
    if (victim.dirty)
        Evict(victim);
    Load(victim, index);
    victim.lastUse = ++uses_;
    return victim;
}

void FileImage::Load(Block& block, std::int64_t index) {
    block.index = -1;
    if (!block.data) {
        // Page-aligned, as the system copies fastest into and out of such buffers.
        void* memory = std::aligned_alloc(PageSize, blockSize_);
        if (memory == nullptr)
            throw EStreamError();
        block.data = {static_cast<std::uint8_t*>(memory), &std::free};
    }
    std::uint8_t* data = block.data.get();
    std::size_t have = 0;
    const std::int64_t start = BlockStart(index);
    if (static_cast<std::size_t>(index) < changed_.size() && changed_[index]) {
        const ssize_t got =
            ReadFully(original_->System(), replacement_->Fd(), {data, blockSize_}, start);
        if (got < 0)
            throw EReadError();
        have = static_cast<std::size_t>(got);
    } else if (start < original_->Size()) {
        have = static_cast<std::size_t>(std::min<std::int64_t>(
            original_->Size() - start, static_cast<std::int64_t>(blockSize_)));
        original_->Read(start, {data, have});
    }
    // Past the end of what either file holds, the bytes read as zero.
    std::memset(data + have, 0, blockSize_ - have);
    block.index = index;
    block.dirty = false;
}

void FileImage::Evict(Block& block) {
    if (!replacement_)
        replacement_ = std::make_unique<Replacement>(original_->System(), original_->Where(),
                                                     &original_->Status());
    replacement_->Write(BlockStart(block.index), {block.data.get(), BlockLength(block.index)});
    changed_[block.index] = true;
    block.dirty = false;
}

void FileImage::Read(std::int64_t at, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::int64_t index = at / static_cast<std::int64_t>(blockSize_);
        const auto offset = static_cast<std::size_t>(at - BlockStart(index));
        const std::size_t length = std::min(out.size() - done, blockSize_ - offset);
        std::memcpy(out.data() + done, Fetch(index).data.get() + offset, length);
        done += length;
        at += static_cast<std::int64_t>(length);
    }
}

void FileImage::Write(std::int64_t at, std::span<const std::uint8_t> in) {
    const std::int64_t end = at + static_cast<std::int64_t>(in.size());
    if (end > size_) {
        size_ = end;
        changed_.resize(RoundUp(size_, blockSize_) / blockSize_, false);
    }
    std::size_t done = 0;
    while (done < in.size()) {
        const std::int64_t index = at / static_cast<std::int64_t>(blockSize_);
        const auto offset = static_cast<std::size_t>(at - BlockStart(index));
        const std::size_t length = std::min(in.size() - done, blockSize_ - offset);
        Block& block = Fetch(index);
        std::uint8_t* target = block.data.get() + offset;
        if (std::memcmp(target, in.data() + done, length) != 0) {
            std::memcpy(target, in.data() + done, length);
            block.dirty = true;
        }
        done += length;
        at += static_cast<std::int64_t>(length);
    }
}

// The stretches of blocks that are (or are not) in the replacement, up to Size().
std::vector<ByteRange> FileImage::Runs(bool changed) const {
    std::vector<ByteRange> runs;
    for (std::size_t index = 0; index < changed_.size(); ++index) {
        if (changed_[index] != changed)
            continue;
        const std::int64_t start = BlockStart(static_cast<std::int64_t>(index));
        const auto length =
            static_cast<std::int64_t>(BlockLength(static_cast<std::int64_t>(index)));
        if (!runs.empty() && runs.back().offset + runs.back().size == start)
            runs.back().size += length;
        else
            runs.push_back({start, length});
    }
    return runs;
}

bool FileImage::SaveOverOriginal(const SaveMetadata& metadata) {
    for (Block& block : cache_)
        if (block.dirty)
            Evict(block);
    const std::int64_t originalSize = original_->Size();
    if (!replacement_ && size_ == originalSize) {
        original_->CheckUnchanged();
        return false;
    }
    if (!replacement_)
        replacement_ = std::make_unique<Replacement>(original_->System(), original_->Where(),
                                                     &original_->Status());
    std::vector<ByteRange> changed = Runs(true);
    for (ByteRange run : Runs(false)) {
        // What lies past the original's end and was never written is new: zeros.
        const std::int64_t fromOriginal =
            std::min(run.size, std::max<std::int64_t>(originalSize - run.offset, 0));
        if (fromOriginal > 0)
            replacement_->CopyFrom(*original_, {run.offset, fromOriginal});
        if (fromOriginal < run.size)
            changed.push_back({run.offset + fromOriginal, run.size - fromOriginal});
    }
    if (size_ > originalSize)
        replacement_->Resize(size_);
    PutInPlace(*original_, *replacement_, size_, changed, metadata);
    return true;
}

} // namespace kestrane::platform
