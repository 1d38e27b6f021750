#pragma once

#include "platform/ByteStore.h"
#include "platform/FileReplace.h"
#include "platform/HeldFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#if !defined(KESTRANE_IMAGE_BLOCK_SIZE)
#define KESTRANE_IMAGE_BLOCK_SIZE (1 << 20)
#endif

namespace kestrane::platform {

class BlockWriter;
class NewVersion;

// A held file's bytes as a stream rewrites them. They are read from the file a block at a time;
// a block that a write changes goes to the new version it is given (NewVersion: a replacement
// beside the file, or at another file's place) when the writes move on, each block once. So
// only two blocks are in memory, whatever the file's size (and for a file of many blocks, a
// third on its way to the new version, written by a thread of its own while the stream goes
// on), and the file itself is never written before the save. Writing back the bytes that are
// already there changes nothing.
class FileImage final : public ByteStore {
public:
    static constexpr std::size_t DefaultBlockSize = KESTRANE_IMAGE_BLOCK_SIZE;

    explicit FileImage(std::shared_ptr<const HeldFile> original,
                       std::size_t blockSize = DefaultBlockSize);
    ~FileImage() override;

    std::int64_t Size() const override { return size_; }
    // Throws EFileChanged when the file no longer holds the bytes it had.
    void Read(std::int64_t at, std::span<std::uint8_t> out) override;
    // Throws as Read, and as making and writing the new version do (EFCreateError, EWriteError).
    void Write(std::int64_t at, std::span<const std::uint8_t> in) override;
    // Throw as Read, and Change as Write.
    void View(std::int64_t at, std::size_t size, ViewBytes view) override;
    void Change(std::int64_t at, std::size_t size, ChangeBytes change) override;
    // Of an image not written to, the threads read the file's blocks themselves, each into a
    // block of its own; else as View.
    void ViewInParallel(std::int64_t at, std::size_t size, unsigned threads,
                        ViewPart view) override;
    // The blocks that are neither in memory nor written yet are read from the file by the
    // threads, each into a block of its own, and a block they change goes straight to the
    // replacement, through a window onto it (FileWindow) where the system maps files, so that
    // the system gives the new file its pages on every thread at once.
    void ChangeInParallel(std::int64_t at, std::size_t size, unsigned threads,
                          ChangePart change) override;

    const HeldFile& Original() const { return *original_; }
    // Another image of the same file, which starts with a copy of the blocks this one holds as
    // they were read, so that a small file is read from the system once. Null when this one has
    // been written to: its bytes are then no longer the file's.
    std::shared_ptr<FileImage> Copy() const;
    // Whether any of its bytes are no longer the file's.
    bool Changed() const;

    // Before the first write: where its changed blocks go (the save's decision). An image with
    // none throws once a changed block has to leave its memory.
    void SendChangesTo(std::shared_ptr<NewVersion> version);
    NewVersion* ChangesGoTo() const { return version_.get(); }
    // Hands every changed block still in its memory to the new version, and waits until all
    // are written there. Throws as writing them does.
    void HandOver();

private:
    struct Block {
        std::int64_t index = -1;
        PageBuffer data{nullptr, nullptr};
        bool dirty = false;
        std::uint64_t lastUse = 0;
    };

    std::int64_t BlockStart(std::int64_t index) const;
    std::size_t BlockLength(std::int64_t index) const; // of the bytes below Size()
    Block& Fetch(std::int64_t index);
    // Hands the `size` bytes from `at` to `piece` a block at a time: the block, where in it they
    // begin, and how many there are.
    using PieceOfBlock = FunctionRef<void(Block&, std::size_t, std::size_t)>;
    void Pieces(std::int64_t at, std::size_t size, PieceOfBlock piece);
    void Load(Block& block, std::int64_t index);
    void Evict(Block& block);

    std::shared_ptr<const HeldFile> original_;
    std::size_t blockSize_;
    std::int64_t size_;
    std::array<Block, 2> cache_;
    std::uint64_t uses_ = 0;
    std::vector<bool> changed_; // per block: its bytes are in the new version
    std::shared_ptr<NewVersion> version_;
    std::unique_ptr<BlockWriter> writer_; // ends before the new version it writes to
    bool writerRefused_ = false;          // the system would start no thread for it
};

} // namespace kestrane::platform
