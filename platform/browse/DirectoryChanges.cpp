#include "platform/browse/DirectoryChanges.h"

#include <array>
#include <cstdint>
#include <sys/inotify.h>
#include <unistd.h>

namespace kestrane::platform::browse {

namespace {

constexpr std::uint32_t NameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

DirectoryChanges::DirectoryChanges() : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

DirectoryChanges::~DirectoryChanges() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void DirectoryChanges::Watch(const std::string& directory) {
    if (descriptor_ < 0)
        return;
    if (watch_ >= 0)
        ::inotify_rm_watch(descriptor_, watch_);
    watch_ = ::inotify_add_watch(descriptor_, directory.c_str(), NameChanges);
    Drain();
}

bool DirectoryChanges::Drain() {
    if (descriptor_ < 0)
        return false;
    alignas(inotify_event) std::array<char, 4096> events{};
    bool any = false;
    while (::read(descriptor_, events.data(), events.size()) > 0)
        any = true;
    return any;
}

} // namespace kestrane::platform::browse
