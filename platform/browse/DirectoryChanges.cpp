/*
 * Turns inotify events into a plain yes or no: did names change in or above one directory? One
 * non-blocking descriptor lives as long as the object; Watch swaps the set of watches on it, and
 * Drain empties its queue without looking at the events.
 */
#include "platform/browse/DirectoryChanges.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <sys/inotify.h>
#include <unistd.h>

namespace kestrane::platform::browse {

namespace {

// IN_ONLYDIR is a condition, not an event: adding the watch fails when the path is no directory.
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
    for (const int watch : watches_)
        ::inotify_rm_watch(descriptor_, watch);
    watches_.clear();
    const auto add = [&](const std::string& path, std::uint32_t changes) {
        const int watch = ::inotify_add_watch(descriptor_, path.c_str(), changes);
        if (watch >= 0)
            watches_.push_back(watch);
    };
    add(directory, NameChanges);
    // A folder above it removed or renamed takes the directory away from its path too, which the
    // directory's own watch does not tell.
    for (std::string above = directory; above.size() > 1;) {
        // "/media/usb" is cut at 6 to "/media", then at 1 instead of 0 to "/", which ends the
        // loop.
        above.erase(std::max<std::size_t>(above.find_last_of('/'), 1));
        add(above, IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    // Removing a watch queues an event of its own (IN_IGNORED), so this has to come after the
    // removals.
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
