#include "platform/SpillFile.h"

#include "platform/Exceptions.h"
#include "platform/FileReplace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace kestrane::platform {

std::unique_ptr<SpillFile> SpillFile::Create(const std::string& directory, FileReplaceSteps& steps,
                                             std::size_t blockSize) {
    std::shared_ptr<UnnamedFile> file = UnnamedFile::Create(directory, steps);
    if (!file)
        return nullptr;
    return std::make_unique<SpillFile>(std::move(file), blockSize);
}

SpillFile::SpillFile(std::shared_ptr<UnnamedFile> file, std::size_t blockSize)
    : file_(std::move(file)), blockSize_(blockSize) {}

SpillFile::~SpillFile() {
    StopWriter();
}

std::size_t SpillFile::BlockLength(std::size_t block) const {
    const std::size_t begin = block * blockSize_;
    return begin >= size_ ? 0 : std::min(blockSize_, size_ - begin);
}

void SpillFile::Grow(std::size_t size) {
    size_ = std::max(size_, size);
}

void SpillFile::Read(std::size_t at, void* out, std::size_t count) {
    auto* to = static_cast<std::uint8_t*>(out);
    const std::size_t end = at + count;
    while (at < end) {
        const std::size_t block = at / blockSize_;
        const std::size_t offset = at - block * blockSize_;
        const std::size_t length = std::min(end - at, blockSize_ - offset);
        if (block == window_)
            std::memcpy(to, windowData_.get() + offset, length);
        else
            ReadFromFile(at, to, length);
        to += length;
        at += length;
    }
}

void SpillFile::ReadFromFile(std::size_t at, std::uint8_t* out, std::size_t count) {
    WaitForBlock(at / blockSize_);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(file_->Fd(), out + done, count - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EReadError();
        if (got == 0) { // never written: past the file's end
            std::memset(out + done, 0, count - done);
            return;
        }
        done += static_cast<std::size_t>(got);
    }
}

void SpillFile::Write(std::size_t at, const void* in, std::size_t count) {
    const auto* from = static_cast<const std::uint8_t*>(in);
    const std::size_t end = at + count;
    Grow(end);
    while (at < end) {
        const std::size_t block = at / blockSize_;
        const std::size_t offset = at - block * blockSize_;
        const std::size_t length = std::min(end - at, blockSize_ - offset);
        const bool whole = offset == 0 && length == BlockLength(block);
        std::memcpy(Window(block, whole) + offset, from, length);
        from += length;
        at += length;
    }
}

// The window holding `block`, moved there when it holds another. Unless the caller is about to
// overwrite the whole block, the window first takes what the file holds of it.
std::uint8_t* SpillFile::Window(std::size_t block, bool whole) {
    if (block == window_)
        return windowData_.get();
    HandOffWindow();
    Buffer buffer = TakeBuffer();
    const std::size_t length = BlockLength(block);
    // Bytes past the block's present end read as zero if the size grows later.
    std::memset(buffer.get() + length, 0, blockSize_ - length);
    if (!whole) {
        try {
            ReadFromFile(block * blockSize_, buffer.get(), length);
        } catch (...) {
            GiveBack(std::move(buffer));
            throw;
        }
    }
    windowData_ = std::move(buffer);
    window_ = block;
    return windowData_.get();
}

void SpillFile::GiveBack(Buffer buffer) {
    std::lock_guard lock(mutex_);
    freeBuffers_.push_back(std::move(buffer));
    changed_.notify_all();
}

void SpillFile::HandOffWindow() {
    if (window_ == NoBlock)
        return;
    Job job{std::move(windowData_), std::exchange(window_, NoBlock), 0};
    job.length = BlockLength(job.block);
    std::unique_lock lock(mutex_);
    if (!writer_.joinable() && !stop_) {
        try {
            writer_ = std::thread([this] { WriterLoop(); });
        } catch (const std::system_error&) {
            stop_ = true; // no thread to be had: the writes are made here, one at a time
        }
    }
    if (writer_.joinable()) {
        queue_.push_back(std::move(job));
        changed_.notify_all();
        return;
    }
    Carry(lock, std::move(job));
}

// Writes one block handed off, with the lock let go meanwhile, and takes its buffer back. After
// a failure the file is incomplete anyway: what is left is not written.
void SpillFile::Carry(std::unique_lock<std::mutex>& lock, Job job) {
    writing_ = job.block;
    const bool failed = error_ != 0;
    lock.unlock();
    const int error = failed ? 0 : WriteJob(job);
    lock.lock();
    if (error != 0 && error_ == 0)
        error_ = error;
    writing_ = NoBlock;
    freeBuffers_.push_back(std::move(job.buffer));
    changed_.notify_all();
}

SpillFile::Buffer SpillFile::TakeBuffer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (error_ != 0)
            throw EWriteError();
        if (!freeBuffers_.empty()) {
            Buffer buffer = std::move(freeBuffers_.back());
            freeBuffers_.pop_back();
            return buffer;
        }
        if (buffers_ < MaxBuffers) {
            Buffer buffer(new (std::nothrow) std::uint8_t[blockSize_]);
            if (!buffer)
                throw EStreamError();
            ++buffers_;
            return buffer;
        }
        changed_.wait(lock);
    }
}

// A block's bytes are read from the file only once no write of it is still under way.
void SpillFile::WaitForBlock(std::size_t block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        return writing_ != block && std::none_of(queue_.begin(), queue_.end(), [&](const Job& job) {
                   return job.block == block;
               });
    });
    if (error_ != 0)
        throw EWriteError();
}

void SpillFile::WriterLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        Carry(lock, std::move(job));
    }
}

int SpillFile::WriteJob(const Job& job) const {
    FileReplaceSteps& steps = file_->Steps();
    const std::uint8_t* data = job.buffer.get();
    std::size_t left = job.length;
    auto at = static_cast<off_t>(job.block * blockSize_);
    while (left > 0) {
        const ssize_t written = steps.WriteAt(file_->Fd(), data, left, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno != 0 ? errno : EIO;
        if (written == 0) // a write that takes nothing means the disk is full
            return ENOSPC;
        data += written;
        left -= static_cast<std::size_t>(written);
        at += written;
    }
    return 0;
}

void SpillFile::StopWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    if (writer_.joinable())
        writer_.join();
}

void SpillFile::ThrowIfFailed() {
    std::lock_guard lock(mutex_);
    if (error_ != 0)
        throw EWriteError();
}

SharedBytes SpillFile::Freeze(std::size_t size) && {
    Grow(size);
    // The window's bytes and every block handed off must be in the file before it is read back.
    HandOffWindow();
    StopWriter();
    ThrowIfFailed();
    if (size == 0)
        return {};
    // Bytes never written read as zero in the file too: as a hole, or past its end, which this
    // makes part of the file so that the mapping covers it all.
    if (ftruncate(file_->Fd(), static_cast<off_t>(size)) != 0)
        throw EWriteError();
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, file_->Fd(), 0);
    if (mapping == MAP_FAILED)
        throw EStreamError();
    // The shared_ptr may fail to allocate its control block; the deleter still runs then.
    std::shared_ptr<const void> owner(
        mapping, [size](const void* block) { munmap(const_cast<void*>(block), size); });
    return {std::move(owner), static_cast<const std::uint8_t*>(mapping), size, file_};
}

} // namespace kestrane::platform
