#pragma once

#include "platform/SharedBytes.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::platform {

class FileReplaceSteps;

// Bytes laid out at their positions in an unnamed file beside the file they are to replace,
// instead of in memory: each byte is written to the file once, and the save then only has to give
// the file its name (PlaceUnnamedFile). Fresh memory would have to be cleared, filled and then
// copied into the new file; this way the new file is filled directly.
//
// Writes land in a block-sized window. A window that the writes have moved on from goes to the
// file in the background while the next one fills, so that writing the file overlaps the work
// that produces the bytes.
class SpillFile {
public:
    static constexpr std::size_t DefaultBlockSize = std::size_t{256} << 10;

    // Null when no unnamed file can be made in `directory`.
    static std::unique_ptr<SpillFile> Create(const std::string& directory, FileReplaceSteps& steps,
                                             std::size_t blockSize = DefaultBlockSize);
    SpillFile(std::shared_ptr<UnnamedFile> file, std::size_t blockSize);
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile(); // waits for the writes under way; the file vanishes unless it was frozen

    std::size_t Size() const { return size_; }
    // Bytes that were never written read as zero. Throws EReadError when the file cannot be read,
    // EWriteError when the bytes asked for were lost in a failed write.
    void Read(std::size_t at, void* out, std::size_t count);
    // Grows the size when it runs past the end. Throws EWriteError once a write to the file has
    // failed, EStreamError when there is no memory for a window.
    void Write(std::size_t at, const void* in, std::size_t count);
    // Extends the size; the new bytes read as zero.
    void Grow(std::size_t size);

    // Waits for every write and hands the first `size` bytes on as shared, read-only bytes that
    // know their file. Throws EWriteError when any write failed.
    SharedBytes Freeze(std::size_t size) &&;

private:
    using Buffer = std::unique_ptr<std::uint8_t[]>;
    struct Job {
        Buffer buffer;
        std::size_t block;
        std::size_t length;
    };
    static constexpr std::size_t NoBlock = ~std::size_t{0};
    static constexpr std::size_t MaxBuffers = 4; // the window and up to three being written

    std::size_t BlockLength(std::size_t block) const;
    std::uint8_t* Window(std::size_t block, bool whole);
    void HandOffWindow();
    Buffer TakeBuffer();
    void GiveBack(Buffer buffer);
    void ReadFromFile(std::size_t at, std::uint8_t* out, std::size_t count);
    void WaitForBlock(std::size_t block);
    void StopWriter();
    void WriterLoop();
    void Carry(std::unique_lock<std::mutex>& lock, Job job);
    int WriteJob(const Job& job) const;
    void ThrowIfFailed();

    std::shared_ptr<UnnamedFile> file_;
    std::size_t blockSize_;
    std::size_t size_ = 0;
    std::size_t window_ = NoBlock;
    Buffer windowData_;

    // Shared with the writer thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::size_t writing_ = NoBlock;
    std::vector<Buffer> freeBuffers_;
    std::size_t buffers_ = 0;
    int error_ = 0;
    bool stop_ = false;
    std::thread writer_;
};

} // namespace kestrane::platform
