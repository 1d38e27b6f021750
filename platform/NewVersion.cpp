/*
 * Collects the rewritten blocks of a loaded file in a replacement and fills in the rest from the
 * original when the save comes. The destination may change until Make creates the replacement, at
 * the first block or at the save, whichever needs it first; after that the Aim functions throw.
 * Take notes each block's extent in taken_, and Fill walks that map in offset order to find what
 * is still to be copied. SaveOverOriginal and Complete both finish through Fill.
 */
#include "platform/NewVersion.h"

#include "platform/Exceptions.h"
#include "platform/FileImage.h"

#include <algorithm>
#include <utility>

namespace kestrane::platform {

NewVersion::NewVersion(std::shared_ptr<const HeldFile> original) : original_(std::move(original)) {}

NewVersion::NewVersion(std::shared_ptr<const HeldFile> original, std::shared_ptr<const Place> place,
                       std::optional<FileStatus> existing)
    : original_(std::move(original)), place_(std::move(place)), existing_(existing) {}

NewVersion::NewVersion(std::shared_ptr<const HeldFile> original, std::exception_ptr why)
    : original_(std::move(original)), nowhere_(std::move(why)) {}

NewVersion::NewVersion(std::shared_ptr<const HeldFile> original, Aim aim)
    : original_(std::move(original)), aim_(std::move(aim)) {}

NewVersion::~NewVersion() = default;

void NewVersion::AimAt(std::shared_ptr<const Place> place, std::optional<FileStatus> existing) {
    if (replacement_)
        throw Exception("AimAt needs a new version not yet begun");
    aim_ = nullptr;
    // Make looks at nowhere_ before place_, so a reason left from an earlier aim would win over
    // the new place.
    nowhere_ = nullptr;
    place_ = std::move(place);
    existing_ = existing;
}

void NewVersion::AimNowhere(std::exception_ptr why) {
    if (replacement_)
        throw Exception("AimNowhere needs a new version not yet begun");
    aim_ = nullptr;
    place_.reset();
    existing_.reset();
    nowhere_ = std::move(why);
}

void NewVersion::AimBeside() {
    if (replacement_)
        throw Exception("AimBeside needs a new version not yet begun");
    aim_ = nullptr;
    place_.reset();
    existing_.reset();
    nowhere_ = nullptr;
}

void NewVersion::Make() {
    if (aim_) {
        // Emptied before the call, because the aim itself calls AimAt, AimNowhere or AimBeside,
        // which clear aim_ and would otherwise destroy the function while it runs.
        const Aim aim = std::exchange(aim_, nullptr);
        aim(*this);
    }
    if (nowhere_)
        std::rethrow_exception(nowhere_);
    if (place_)
        replacement_ = std::make_unique<Replacement>(original_->System(), *place_,
                                                     existing_ ? &*existing_ : nullptr);
    else
        replacement_ = std::make_unique<Replacement>(original_->System(), original_->Where(),
                                                     &original_->Status());
}

Replacement& NewVersion::Take(std::int64_t offset, std::int64_t size) {
    if (!replacement_)
        Make();
    // A new entry starts at 0. A block taken again with a smaller size keeps the larger extent, as
    // those bytes are already in the replacement.
    std::int64_t& taken = taken_[offset];
    taken = std::max(taken, size);
    return *replacement_;
}

bool NewVersion::IsFor(const FileStatus* existing, const Place& place) const {
    if (!place_ || place_->name != place.name)
        return false;
    if (existing != nullptr ? !existing_ || !existing_->SameFile(*existing) : existing_.has_value())
        return false;
    // The directories are compared by identity, since two paths may lead to the same one.
    FileStatus mine;
    FileStatus theirs;
    FileSystem& system = original_->System();
    return system.Status(place_->directory.Get(), mine) == 0 &&
           system.Status(place.directory.Get(), theirs) == 0 && mine.SameFile(theirs);
}

std::vector<ByteRange> NewVersion::Fill(FileImage& image) {
    // Comes before taken_ is read, as blocks the image still holds may be taken only now.
    image.HandOver();
    if (!replacement_)
        Make();
    const std::int64_t size = image.Size();
    const std::int64_t originalSize = original_->Size();
    std::vector<ByteRange> changed;
    std::vector<ByteRange> unchanged;
    std::int64_t at = 0;
    // With size 100 and blocks {0,10}, {10,20} and {50,10}, changed becomes {0,30}, {50,10} and
    // unchanged {30,20}, {60,40}. Blocks are clipped to the image's size, and overlaps count once.
    for (const auto& [offset, length] : taken_) {
        const std::int64_t end = std::min(offset + length, size);
        if (end <= at)
            continue;
        if (offset > at)
            unchanged.push_back({at, offset - at});
        const std::int64_t from = std::max(offset, at);
        if (!changed.empty() && changed.back().offset + changed.back().size == from)
            changed.back().size += end - from;
        else
            changed.push_back({from, end - from});
        at = end;
    }
    if (at < size)
        unchanged.push_back({at, size - at});
    for (const ByteRange run : unchanged) {
        // What lies past the original's end and was never written is new: zeros.
        const std::int64_t fromOriginal =
            std::min(run.size, std::max<std::int64_t>(originalSize - run.offset, 0));
        if (fromOriginal > 0)
            replacement_->CopyFrom(*original_, {run.offset, fromOriginal});
        // If the original has 80 bytes, the run {60,40} is copied up to 80 and {80,20} is added
        // here, so the list need not be in offset order.
        if (fromOriginal < run.size)
            changed.push_back({run.offset + fromOriginal, run.size - fromOriginal});
    }
    // Trailing zeros are not written above, so the file may still be too short.
    if (size > originalSize)
        replacement_->Resize(size);
    return changed;
}

Replacement& NewVersion::Complete(FileImage& image) {
    Fill(image);
    return *replacement_;
}

bool NewVersion::SaveOverOriginal(FileImage& image, const SaveMetadata& metadata) {
    if (!Beside())
        throw Exception("SaveOverOriginal of a new version for elsewhere");
    image.HandOver();
    // A changed size alone still needs a replacement, even with no block taken.
    if (!replacement_ && image.Size() == original_->Size()) {
        original_->CheckUnchanged();
        ClearPendingName(*original_);
        return false;
    }
    const std::vector<ByteRange> changed = Fill(image);
    PutInPlace(*original_, *replacement_, image.Size(), changed, metadata);
    return true;
}

} // namespace kestrane::platform
