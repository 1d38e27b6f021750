#pragma once

#include "platform/PageBuffer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrane::platform {

// A call handed down for the length of one call, not kept: unlike std::function it never
// allocates, however much the caller's lambda captures.
template <typename Signature> class FunctionRef;

template <typename Result, typename... Arguments> class FunctionRef<Result(Arguments...)> {
public:
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef>)
        FunctionRef(Callable&& callable) // NOLINT: stands for the callable itself
        : object_(const_cast<void*>(static_cast<const void*>(&callable))),
          call_([](void* object, Arguments... arguments) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(object))(
                  std::forward<Arguments>(arguments)...);
          }) {}

    Result operator()(Arguments... arguments) const {
        return call_(object_, std::forward<Arguments>(arguments)...);
    }

private:
    void* object_;
    Result (*call_)(void*, Arguments...);
};

// Work on a stretch of a store's bytes where they lie (ByteStore::View, ByteStore::Change).
using ViewBytes = FunctionRef<void(std::span<const std::uint8_t>)>;
// Rewrites the bytes in place; returns whether it changed any.
using ChangeBytes = FunctionRef<bool(std::span<std::uint8_t>)>;
// Looks at a part of a stretch (ByteStore::ViewInParallel): which of the threads looks at it, and
// where the part begins.
using ViewPart = FunctionRef<void(unsigned thread, std::int64_t at, std::span<const std::uint8_t>)>;
// Rewrites a part in place (ByteStore::ChangeInParallel); returns whether it changed any byte.
using ChangePart = FunctionRef<bool(unsigned thread, std::int64_t at, std::span<std::uint8_t>)>;

// Where a file image's bytes are kept: the image object and the memory stream hold one each, or
// share one. Positions are 64-bit, so images of any size are reached through them.
class ByteStore {
public:
    virtual ~ByteStore() = default;

    virtual std::int64_t Size() const = 0;
    // `out` lies within [0, Size()).
    virtual void Read(std::int64_t at, std::span<std::uint8_t> out) = 0;
    // Grows the store when it runs past the end; the bytes in between read as zero.
    virtual void Write(std::int64_t at, std::span<const std::uint8_t> in) = 0;
    // Hands the `size` bytes from `at`, which lie within [0, Size()), to `view` where they are
    // kept, in order, in as many pieces as they are kept in; nothing is copied.
    virtual void View(std::int64_t at, std::size_t size, ViewBytes view) = 0;
    // As View, to `change`, which may rewrite each piece in place; a piece counts as written
    // when `change` says it changed it.
    virtual void Change(std::int64_t at, std::size_t size, ChangeBytes change) = 0;
    // As View, but the parts may be looked at by up to `threads` threads at once (the calling one
    // among them), in no particular order: `view` is called on several threads at the same time,
    // each with its own number below `threads`. A store that cannot hands them over in order on
    // the calling thread, as thread 0.
    virtual void ViewInParallel(std::int64_t at, std::size_t size, unsigned threads, ViewPart view);
    // As Change, with the parts changed by up to `threads` threads at once, as ViewInParallel.
    virtual void ChangeInParallel(std::int64_t at, std::size_t size, unsigned threads,
                                  ChangePart change);
};

// Bytes in memory. Throws EStreamError when there is no memory for them.
class MemoryBytes final : public ByteStore {
public:
    MemoryBytes() = default;
    explicit MemoryBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    void Read(std::int64_t at, std::span<std::uint8_t> out) override;
    void Write(std::int64_t at, std::span<const std::uint8_t> in) override;
    void View(std::int64_t at, std::size_t size, ViewBytes view) override {
        view({bytes_.data() + at, size});
    }
    void Change(std::int64_t at, std::size_t size, ChangeBytes change) override {
        change({bytes_.data() + at, size});
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A copy in memory of all of `store`'s bytes from `from` on.
std::shared_ptr<MemoryBytes> CopyToMemory(ByteStore& store, std::int64_t from = 0);

} // namespace kestrane::platform
