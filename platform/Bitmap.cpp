#include "platform/Bitmap.h"

#include "platform/Exceptions.h"
#include "platform/FileReplace.h"
#include "platform/MemoryStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kestrane::platform {

namespace {

// Below this a plain read is cheaper than setting up and tearing down a mapping.
constexpr std::size_t MappingThreshold = std::size_t{1} << 20;

constexpr std::size_t MinimumCheckedSize = 18; // "BM" ... the header size at offset 14

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

// From this size on, the pages of a mapping are set up by a second thread while the first already
// reads from the front: for a big file that setting up is a good part of reading it.
constexpr std::size_t BackgroundMappingSize = std::size_t{8} << 20;

// A read-only mapping of a file whose pages are being made present in the background.
class BackgroundMapping {
public:
    BackgroundMapping(void* mapping, std::size_t size) : mapping_(mapping), size_(size) {}
    BackgroundMapping(const BackgroundMapping&) = delete;
    BackgroundMapping& operator=(const BackgroundMapping&) = delete;
    ~BackgroundMapping() {
        if (populate_.joinable())
            populate_.join();
        munmap(mapping_, size_);
    }

    // Without the thread, or where the system does not know the advice, pages are made present
    // as they are first read.
    void Populate() {
        try {
            populate_ = std::thread([this] { madvise(mapping_, size_, MADV_POPULATE_READ); });
        } catch (const std::system_error&) {
        }
    }

private:
    void* mapping_;
    std::size_t size_;
    std::thread populate_;
};

SharedBytes MapFile(int fd, std::size_t size) {
    const bool background = size >= BackgroundMappingSize;
    void* mapping =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (background ? 0 : MAP_POPULATE), fd, 0);
    if (mapping == MAP_FAILED)
        return {};
    const auto* data = static_cast<const std::uint8_t*>(mapping);
    if (background) {
        std::shared_ptr<BackgroundMapping> owner;
        try {
            owner = std::make_shared<BackgroundMapping>(mapping, size);
        } catch (...) {
            munmap(mapping, size);
            throw;
        }
        owner->Populate();
        return {std::move(owner), data, size, nullptr};
    }
    std::shared_ptr<const void> owner(
        mapping, [size](const void* block) { munmap(const_cast<void*>(block), size); });
    return {std::move(owner), data, size, nullptr};
}

SharedBytes ReadIntoMemory(int fd, std::size_t size) {
    PageBuffer buffer(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer.Data() + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw EReadError();
        done += static_cast<std::size_t>(got);
    }
    return std::move(buffer).Freeze(size);
}

std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

} // namespace

SharedBytes ReadWholeFile(const std::string& fileName) {
    // Without O_NONBLOCK a named pipe would hold the open until some writer came along; it has no
    // effect on the regular files that are read below.
    FileDescriptor file(open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0)
        throw EFOpenError(fileName);
    struct stat status {};
    // Only a regular file has a length to take whole; a directory or a pipe is not a bitmap file.
    if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw EFOpenError(fileName);
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0)
        return {};
    if (size >= MappingThreshold) {
        SharedBytes mapped = MapFile(file.Get(), size);
        if (!mapped.Empty())
            return mapped;
    }
    return ReadIntoMemory(file.Get(), size);
}

void TBitmap::CheckContent(const SharedBytes& bytes) {
    if (bytes.Empty())
        return;
    if (bytes.size < MinimumCheckedSize || bytes.data[0] != 'B' || bytes.data[1] != 'M')
        throw EInvalidGraphic();
    const std::uint32_t headerSize = ReadLittleEndian32(bytes.data + 14);
    if (headerSize != 12 && headerSize != 40)
        throw EInvalidGraphic();
}

void TBitmap::LoadFromFile(const std::string& fileName) {
    SharedBytes bytes = ReadWholeFile(fileName);
    CheckContent(bytes);
    bytes_ = std::move(bytes);
    directory_ = ReplacementDirectory(fileName);
}

void TBitmap::SaveToStream(TMemoryStream& stream) const {
    if (stream.Size() == 0 && stream.Position() == 0) {
        stream.Adopt(bytes_, directory_);
        stream.Seek(0, SeekOrigin::End);
        return;
    }
    stream.Write(bytes_.data, static_cast<std::int64_t>(bytes_.size));
}

void TBitmap::LoadFromStream(TMemoryStream& stream) {
    SharedBytes bytes = stream.ShareFromPosition();
    CheckContent(bytes);
    bytes_ = std::move(bytes);
    stream.Seek(0, SeekOrigin::End);
}

void TBitmap::SaveToFile(const std::string& fileName) const {
    if (bytes_.file && PlaceUnnamedFile(fileName, *bytes_.file))
        return;
    ReplaceFileContents(fileName, bytes_.data, bytes_.size);
}

} // namespace kestrane::platform
