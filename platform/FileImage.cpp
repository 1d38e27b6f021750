#include "platform/FileImage.h"

#include "platform/Exceptions.h"
#include "platform/FileWindow.h"
#include "platform/NewVersion.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrane::platform {

namespace {

constexpr std::size_t PageSize = 4096;

std::size_t RoundUp(std::int64_t value, std::size_t multiple) {
    return (static_cast<std::size_t>(value) + multiple - 1) / multiple * multiple;
}

// A file of more blocks than this has its changed blocks written by a thread of their own. For
// fewer the thread would cost more than it saves.
constexpr std::size_t WriterFromBlocks = 8;

// Threads that change blocks at once write them through windows onto the new file from this many
// on: the pages they fault in at once outrun one thread's writes only then.
constexpr unsigned WindowsFromThreads = 4;

// Calls `work(thread, index, block)` for every block index from `first` to `last` on up to
// `threads` threads at once, the calling one among them: each takes the next block not yet
// taken, so that one held up by the system holds up no other, and `block` is its own memory of
// `blockSize` bytes. The first failure stops them all, and is thrown once every one has ended.
void OnEveryBlock(std::int64_t first, std::int64_t last, unsigned threads, std::size_t blockSize,
                  FunctionRef<void(unsigned, std::int64_t, std::uint8_t*)> work) {
    std::atomic<std::int64_t> next{first};
    std::atomic<bool> stop{false};
    std::mutex failed;
    std::exception_ptr failure;
    const auto run = [&](unsigned thread) {
        try {
            const PageBuffer block = AllocatePageBuffer(blockSize);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::int64_t index = next.fetch_add(1, std::memory_order_relaxed);
                if (index > last)
                    return;
                work(thread, index, block.get());
            }
        } catch (...) {
            const std::lock_guard lock(failed);
            if (!failure)
                failure = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned thread = 1; thread < threads; ++thread)
            helpers.emplace_back(run, thread);
    } catch (const std::system_error&) {
        // Fewer threads, not a failed piece of work.
    }
    run(0);
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

// Writes blocks to a replacement on a thread of its own, one at a time: the stream hands over a
// block's memory and goes on with another while the system copies this one. A failed write is
// reported at the next hand-over or at Finish.
class BlockWriter {
public:
    explicit BlockWriter(Replacement& replacement)
        : replacement_(replacement), thread_([this] { Run(); }) {}

    ~BlockWriter() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Takes `data` to write `length` bytes of it at `offset`, once the block before is written,
    // and leaves in `data` that block's memory for reuse (or none). When the block before failed,
    // throws that failure and keeps `data` as it was.
    void Hand(PageBuffer& data, std::int64_t offset, std::size_t length) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        if (failure_)
            std::rethrow_exception(failure_);
        pending_ = std::exchange(data, std::move(done_));
        done_ = PageBuffer{nullptr, nullptr};
        offset_ = offset;
        length_ = length;
        busy_ = true;
        changed_.notify_all();
    }

    // Waits until every block handed over is written.
    void Finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return busy_ || stop_; });
            if (!busy_)
                return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                replacement_.Write(offset_, {pending_.get(), length_});
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !failure_)
                failure_ = failure;
            done_ = std::move(pending_);
            busy_ = false;
            changed_.notify_all();
        }
    }

    Replacement& replacement_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false; // a block is handed over and not yet written
    bool stop_ = false;
    PageBuffer pending_{nullptr, nullptr};
    PageBuffer done_{nullptr, nullptr};
    std::int64_t offset_ = 0;
    std::size_t length_ = 0;
    std::exception_ptr failure_;
    std::thread thread_; // last: it starts once everything above is there
};

FileImage::FileImage(std::shared_ptr<const HeldFile> original, std::size_t blockSize)
    : original_(std::move(original)), size_(original_->Size()) {
    // A small file is one block of its own size: read whole, and little memory for it.
    blockSize_ = std::clamp(RoundUp(size_, PageSize), PageSize, RoundUp(blockSize, PageSize));
    changed_.assign(RoundUp(size_, blockSize_) / blockSize_, false);
}

FileImage::~FileImage() = default;

std::shared_ptr<FileImage> FileImage::Copy() const {
    if (Changed())
        return nullptr;
    auto copy = std::make_shared<FileImage>(original_, blockSize_);
    for (std::size_t i = 0; i < cache_.size(); ++i) {
        const Block& block = cache_[i];
        if (block.index < 0)
            continue;
        Block& target = copy->cache_[i];
        target.data = AllocatePageBuffer(blockSize_);
        std::memcpy(target.data.get(), block.data.get(), blockSize_);
        target.index = block.index;
        target.lastUse = block.lastUse;
    }
    copy->uses_ = uses_;
    return copy;
}

bool FileImage::Changed() const {
    return (version_ && version_->Begun()) || size_ != original_->Size() ||
           std::any_of(cache_.begin(), cache_.end(), [](const Block& b) { return b.dirty; });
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
    if (!block.data)
        block.data = AllocatePageBuffer(blockSize_);
    std::uint8_t* data = block.data.get();
    std::size_t have = 0;
    const std::int64_t start = BlockStart(index);
    if (static_cast<std::size_t>(index) < changed_.size() && changed_[index]) {
        // The block may still be on its way there.
        if (writer_)
            writer_->Finish();
        const ssize_t got =
            ReadFully(original_->System(), version_->Fd(), {data, blockSize_}, start);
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
    if (!version_)
        throw Exception("A changed block of an image with nowhere to go");
    const std::int64_t index = block.index;
    Replacement& replacement =
        version_->Take(BlockStart(index), static_cast<std::int64_t>(BlockLength(index)));
    if (!writer_ && !writerRefused_ && changed_.size() > WriterFromBlocks) {
        try {
            writer_ = std::make_unique<BlockWriter>(replacement);
        } catch (const std::system_error&) {
            // No thread to be had (the user's process limit): the blocks are written here.
            writerRefused_ = true;
        }
    }
    if (writer_) {
        writer_->Hand(block.data, BlockStart(index), BlockLength(index));
        // What the block's memory holds now is some other block's.
        block.index = -1;
    } else {
        replacement.Write(BlockStart(index), {block.data.get(), BlockLength(index)});
    }
    changed_[index] = true;
    block.dirty = false;
}

void FileImage::Pieces(std::int64_t at, std::size_t size, PieceOfBlock piece) {
    while (size > 0) {
        const std::int64_t index = at / static_cast<std::int64_t>(blockSize_);
        const auto offset = static_cast<std::size_t>(at - BlockStart(index));
        const std::size_t length = std::min(size, blockSize_ - offset);
        piece(Fetch(index), offset, length);
        size -= length;
        at += static_cast<std::int64_t>(length);
    }
}

void FileImage::Read(std::int64_t at, std::span<std::uint8_t> out) {
    std::uint8_t* to = out.data();
    Pieces(at, out.size(), [&](Block& block, std::size_t offset, std::size_t length) {
        std::memcpy(to, block.data.get() + offset, length);
        to += length;
    });
}

void FileImage::Write(std::int64_t at, std::span<const std::uint8_t> in) {
    const std::int64_t end = at + static_cast<std::int64_t>(in.size());
    if (end > size_) {
        size_ = end;
        changed_.resize(RoundUp(size_, blockSize_) / blockSize_, false);
    }
    const std::uint8_t* from = in.data();
    Pieces(at, in.size(), [&](Block& block, std::size_t offset, std::size_t length) {
        std::uint8_t* target = block.data.get() + offset;
        if (std::memcmp(target, from, length) != 0) {
            std::memcpy(target, from, length);
            block.dirty = true;
        }
        from += length;
    });
}

void FileImage::View(std::int64_t at, std::size_t size, ViewBytes view) {
    Pieces(at, size, [&](Block& block, std::size_t offset, std::size_t length) {
        view({block.data.get() + offset, length});
    });
}

void FileImage::Change(std::int64_t at, std::size_t size, ChangeBytes change) {
    Pieces(at, size, [&](Block& block, std::size_t offset, std::size_t length) {
        if (change({block.data.get() + offset, length}))
            block.dirty = true;
    });
}

void FileImage::ViewInParallel(std::int64_t at, std::size_t size, unsigned threads, ViewPart view) {
    const std::int64_t end = at + static_cast<std::int64_t>(size);
    const std::int64_t first = at / static_cast<std::int64_t>(blockSize_);
    const std::int64_t last = (end - 1) / static_cast<std::int64_t>(blockSize_);
    // The bytes are the file's only while nothing has been written; for a stretch of a block or
    // two the threads would cost more than they save.
    if (threads <= 1 || size == 0 || last - first < 2 || Changed()) {
        ByteStore::ViewInParallel(at, size, threads, view);
        return;
    }
    OnEveryBlock(first, last, threads, blockSize_,
                 [&](unsigned thread, std::int64_t index, std::uint8_t* block) {
                     const std::int64_t from = std::max(at, BlockStart(index));
                     const std::int64_t to = std::min(end, BlockStart(index + 1));
                     const std::span<std::uint8_t> bytes(block,
                                                         static_cast<std::size_t>(to - from));
                     original_->Read(from, bytes);
                     view(thread, from, bytes);
                 });
}

void FileImage::ChangeInParallel(std::int64_t at, std::size_t size, unsigned threads,
                                 ChangePart change) {
    const std::int64_t end = at + static_cast<std::int64_t>(size);
    const std::int64_t first = at / static_cast<std::int64_t>(blockSize_);
    const std::int64_t last = (end - 1) / static_cast<std::int64_t>(blockSize_);
    // Past the file's end the bytes are the image's own.
    if (threads <= 1 || size == 0 || last - first < 2 || size_ != original_->Size()) {
        ByteStore::ChangeInParallel(at, size, threads, change);
        return;
    }
    const auto inMemory = [&](std::int64_t index) {
        return changed_[static_cast<std::size_t>(index)] ||
               std::any_of(cache_.begin(), cache_.end(),
                           [&](const Block& block) { return block.index == index; });
    };
    // Those in memory or in the replacement already are changed here, as Change does.
    std::vector<bool> here(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t index = first; index <= last; ++index) {
        if (!inMemory(index))
            continue;
        here[static_cast<std::size_t>(index - first)] = true;
        const std::int64_t from = std::max(at, BlockStart(index));
        const std::int64_t to = std::min(end, BlockStart(index + 1));
        std::int64_t partAt = from;
        Pieces(from, static_cast<std::size_t>(to - from),
               [&](Block& block, std::size_t offset, std::size_t length) {
                   if (change(0, partAt, {block.data.get() + offset, length}))
                       block.dirty = true;
                   partAt += static_cast<std::int64_t>(length);
               });
    }
    // No other write to the replacement while the threads write it.
    if (writer_)
        writer_->Finish();

    std::mutex mutex; // for the replacement, and what follows
    bool throughWindows = false;
    std::vector<std::int64_t> written;
    // The new version's file once a block must go there (each block taken by it as it comes),
    // made as long as the image when it is made here, so that windows onto it lie within it.
    const auto replacement = [&](std::int64_t start, std::size_t length) -> Replacement& {
        if (!version_)
            throw Exception("A changed block of an image with nowhere to go");
        const bool making = !version_->Begun();
        Replacement& made = version_->Take(start, static_cast<std::int64_t>(length));
        if (making) {
            // On a disk's file system a page written through a mapping costs more than a write,
            // and so it does for fewer threads than this.
            const bool keptInMemory = original_->System().InMemory(made.Fd());
            throughWindows = threads >= WindowsFromThreads && keptInMemory;
            if (throughWindows)
                made.Resize(size_);
            // A disk's file system then gives the file its room at once, in long runs, rather
            // than a stretch at a time as write-back comes to it; in memory that would only
            // fault in every page ahead of the writes.
            else if (!keptInMemory)
                made.Reserve(size_);
        }
        return made;
    };
    OnEveryBlock(
        first, last, threads, blockSize_,
        [&](unsigned thread, std::int64_t index, std::uint8_t* block) {
            if (here[static_cast<std::size_t>(index - first)])
                return;
            const std::int64_t start = BlockStart(index);
            const std::size_t length = BlockLength(index);
            original_->Read(start, {block, length});
            const std::int64_t from = std::max(at, start);
            const std::int64_t to = std::min(end, BlockStart(index + 1));
            if (!change(thread, from,
                        {block + (from - start), static_cast<std::size_t>(to - from)}))
                return;
            Replacement* target = nullptr;
            bool windows = false;
            {
                const std::lock_guard lock(mutex);
                target = &replacement(start, length);
                windows = throughWindows;
            }
            if (windows) {
                FileWindow window(original_->System(), target->Fd(), start, length);
                if (window.Mapped()) {
                    // A page the disk has no room for is a failed write.
                    if (!window.Guarded([&] { std::memcpy(window.Bytes(), block, length); }))
                        throw EWriteError();
                    const std::lock_guard lock(mutex);
                    target->WrittenElsewhere(start, static_cast<std::int64_t>(length));
                    written.push_back(index);
                    return;
                }
            }
            // Where the system maps no such file, written as the stream writes them.
            const std::lock_guard lock(mutex);
            throughWindows = false;
            target->Write(start, {block, length});
            written.push_back(index);
        });
    for (const std::int64_t index : written)
        changed_[static_cast<std::size_t>(index)] = true;
}

void FileImage::SendChangesTo(std::shared_ptr<NewVersion> version) {
    if (writer_ || (version_ && version_->Begun()))
        throw Exception("SendChangesTo needs an image not yet written");
    version_ = std::move(version);
}

void FileImage::HandOver() {
    for (Block& block : cache_)
        if (block.dirty)
            Evict(block);
    if (writer_)
        writer_->Finish();
}

} // namespace kestrane::platform
