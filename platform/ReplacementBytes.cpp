#include "platform/DiskWaits.h"
#include "platform/Exceptions.h"
#include "platform/FileReplace.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <cerrno>

// Writing a replacement's bytes and metadata, the same on every system; making it, naming it and
// putting it in place differ (FileReplace.cpp, FileReplaceWin32.cpp).
namespace kestrane::platform {

void Replacement::Write(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    if (!WriteFully(system_, file_.Get(), bytes, offset))
        throw EWriteError();
    Written(offset, static_cast<std::int64_t>(bytes.size()));
}

void Replacement::Written(std::int64_t offset, std::int64_t size) {
    constexpr std::int64_t Step = std::int64_t{8} << 20;
    if (unstartedTo_ == unstartedFrom_) {
        unstartedFrom_ = offset;
        unstartedTo_ = offset + size;
    } else {
        unstartedFrom_ = std::min(unstartedFrom_, offset);
        unstartedTo_ = std::max(unstartedTo_, offset + size);
    }
    if (unstartedTo_ - unstartedFrom_ < Step)
        return;
    // A failure only means the flush will have more to do.
    system_.StartWriteBack(file_.Get(), unstartedFrom_, unstartedTo_ - unstartedFrom_);
    unstartedFrom_ = unstartedTo_;
}

void Replacement::CopyFrom(const HeldFile& original, ByteRange range) {
    if (CopyFully(system_, original.Fd(), file_.Get(), range.offset, range.size)) {
        Written(range.offset, range.size);
        return;
    }
    if (errno == ENODATA)
        throw EFileChanged(original.FileName());
    throw EWriteError();
}

void Replacement::Flush() {
    if (FlushToDisk(system_, file_.Get()) != 0)
        throw EWriteError();
}

void Replacement::SetMode(mode_t mode) {
    if (system_.ChangeMode(file_.Get(), mode) != 0)
        throw EWriteError();
}

void Replacement::SetTimes(const FileTimes& times) {
    if (system_.SetTimes(file_.Get(), times.accessed, times.modified) != 0)
        throw EWriteError();
}

void Replacement::Reserve(std::int64_t size) {
    // Without it the file only grows as it is written, the more slowly; a full disk still fails
    // the write that finds it.
    (void)system_.Reserve(file_.Get(), 0, size);
}

void Replacement::Resize(std::int64_t size) {
    if (system_.Truncate(file_.Get(), size) != 0)
        throw EWriteError();
}

} // namespace kestrane::platform
